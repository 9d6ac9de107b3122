// SPDX-License-Identifier: MIT
// Shared inside the transport module: the records behind a MsgContext, the
// buffer pool, marks and send counters, the module's state record, and the
// helpers the source files share. Callers see only transport.h; the transport's own tests look in
// through testing/transportTesting.h.
#pragma once

#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "transport.h"

// ---- Context records ----

constexpr uint32_t kMsgBufferSize = 8192;
constexpr int kMsgPoolMax = 4;

struct MsgBuffer;
struct MsgPosition {
  MsgBuffer *buffer;  // none = no position
  uint8_t *pointer;
};
// Fires once every byte before `position` (inside the buffer that holds the
// record) has been handed to the socket.
struct MsgCompletion {
  uint8_t *position;
  MsgCompletionProc callback;
  void *data;
  MsgCompletion *next;
};
struct MsgBuffer {
  uint8_t *start;
  uint8_t *end;  // start + kMsgBufferSize
  MsgCompletion *completions;
  MsgBuffer *next;
  MsgBuffer *previous;
};
typedef bool (*MsgMarkAction)(MsgContext *ctx, void *data);
struct MsgMark {
  uint32_t offset;  // from the start of the message under construction
  MsgMarkAction action;
  void *data;
  MsgMark *next;
};
struct MsgWaitRecord {
  uint32_t sequence;
  bool done;
  MsgWaitRecord *next;
};
struct MsgContext {
  MsgContext *next;
  int32_t error;        // errno of a failed send; 0 = none
  MsgPosition send;     // first byte not yet sent; buffer none = nothing pending
  MsgPosition commit;   // end of committed data = start of the message being built
  MsgPosition write;    // where the next put writes
  MsgBuffer *last;      // tail of the chain
  uint8_t *markLimit;   // write pointer at which the first mark is due, or none
  MsgMark *marks;       // sorted by offset
  uint32_t baseOffset;  // message length when the write buffer was taken
  uint32_t completionsFired;
  uint32_t closeSequence;
  MsgWaitRecord *waiters;
  int32_t retryTimerId;
  int64_t retryTime;    // wall-clock seconds; 0 = no retry scheduled
  uint16_t noProgress;  // consecutive sends that moved nothing
  int socket;           // -1 once released
};

// Longest message the puts build: its body length must fit the signed header word.
constexpr uint32_t kMsgMaxLength = 0x7fffffffu;

// Buffer pool (last in, first out; at most kMsgPoolMax cached).
bool msgBufferGet(uint8_t **bufferOut);
void msgBufferPut(uint8_t *buffer);
int msgPoolCachedCount();
void msgPoolDrain();  // frees every cached buffer

uint32_t msgLength(const MsgContext *ctx);  // length of the message under construction
void msgDropMarks(MsgContext *ctx);

// Counters of the gathered sends made by this process, for tests.
struct MsgSendStats {
  uint32_t sends;      // gathered sends handed to the socket
  uint32_t maxPieces;  // most pieces in one of them
};
MsgSendStats msgSendStats();

// ---- Shared between the source files ----

void smnSetNonBlocking(int sock, bool on);  // false = blocking
void smnApplyBufferSizes(int sock, bool setRcv, int32_t rcvBuf, bool setSnd, int32_t sndBuf);

// Whether a connect that was in progress completed, by its socket error. A
// reset counts: the peer took the connection and dropped it, which a
// blocking connect reports as a success and the first send as a failure;
// retrying it would only keep the whole server waiting 200 ms.
inline bool smnHandshakeDone(int error) { return error == 0 || error == ECONNRESET || error == EPIPE; }

// The address a connect goes to, from the address text or else the host
// name; reports the choice, or the failure, as smnConnect does.
bool smnResolveTarget(uint16_t port, const char *hostAddr, const char *hostName, const Reporter *reporter,
                      sockaddr_in *target);

struct MsgContextList {
  MsgContext *head;
  std::vector<MsgContext *> due;  // scratch list of msgWait, kept between calls
};

// ---- The module's process state ----

// Buffers given back, reused last in, first out.
struct MsgBufferPool {
  uint8_t *cached[kMsgPoolMax];
  int count;
};

// This machine's own name and address, looked up once (connect.cpp).
struct SmnLocalHost {
  std::string name;
  bool nameKnown = false;
  uint32_t address = 0;  // network order
  bool addressKnown = false;
};

enum class SmnSocketLayer { notStarted, started, failed };

struct TransportState {
  SmnSocketLayer socketLayer = SmnSocketLayer::notStarted;
  SmnLocalHost local;
  bool ownNameWarned = false;            // the fall-back for an own name that does not resolve was reported
  MsgContextList contexts{nullptr, {}};  // every live context, newest first
  MsgBufferPool pool{};
  MsgSendStats sendStats{};
};
// The one record, made on first use.
TransportState &smnTransportState();

// Returns a buffer of the chain to the pool and frees its record.
void msgFreeBuffer(MsgBuffer *buffer);
// Cancels the scheduled retry, if any.
void msgCancelRetry(MsgContext *ctx);
