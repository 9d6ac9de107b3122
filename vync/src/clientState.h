// SPDX-License-Identifier: MIT
// The client's record and the pieces of the blocking client that the
// loop-driven one (asyncClient.cpp) shares. Internal to the library.
#pragma once

#include "vync.h"
#include "wire.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

namespace vynClient {

// A connect that runs on a worker thread; the loop learns of its end
// through `wakeFd` (an eventfd, readable once `finished`).
struct ConnectJob;

// A call made with vyncCallAsync and not yet answered.
struct AsyncCall {
  int64_t deadline;  // -1: none
  VyncCallDone fn;
  void *data;
};

// An answer that came while a blocking call waited, kept for the next step.
struct Answer {
  uint32_t callId;
  int result;
  VynValue value;
  std::string message;
};

}  // namespace vynClient

struct VyncClient {
  int fd = -1;
  int id = 0;
  uint32_t lastCallId = 0;
  bool lost = false;
  std::string in;
  size_t inPos = 0;
  struct Proc {
    VyncClientProc fn;
    void *data;
  };
  std::unordered_map<std::string, Proc> procs;
  std::deque<std::pair<std::string, VynValue>> pending;  // call-backs not yet run
  std::string error;
  int sendTimeoutMs = 10000;
  int recvTimeoutMs = -1;  // the receive time-out set on the socket; -1: none yet
  std::string spareOut;    // a send buffer kept between calls (see SendBuffer)

  // Of the loop-driven client.
  std::string outbox;  // bytes of asynchronous calls not yet sent
  size_t outPos = 0;
  std::map<uint32_t, vynClient::AsyncCall> calls;  // by call number
  std::deque<vynClient::Answer> answers;           // theirs, come during a blocking wait
  std::shared_ptr<vynClient::ConnectJob> connecting;
  VyncConnectDone connectDone = nullptr;
  void *connectData = nullptr;
  int stepDepth = 0;      // inside vyncStep (call-backs may disconnect)
  bool disposed = false;  // vyncDisconnect ran inside a step: freed at its end
};

namespace vynClient {

int fail(VyncClient *c, int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
int64_t deadlineAfter(int timeoutMs);
int writeAll(VyncClient *c, const std::string &bytes, int64_t deadline);
// Waits for `events` on the socket; VYNC_OK, VYNC_TIMEOUT or VYNC_CONN_LOST.
int waitFor(VyncClient *c, short events, int64_t deadline);
// Milliseconds until `deadline` (0 once past it), -1 for no deadline.
int msLeft(int64_t deadline);
// The next frame within the deadline; call-backs met on the way are queued
// when keepCallbacks.
int nextFrame(VyncClient *c, VynFrame *f, int64_t deadline, bool keepCallbacks);
VynFrameRead takeFrame(VyncClient *c, VynFrame *f);
int encodeCall(VyncClient *c, uint32_t callId, const char *procedure, VynValue args, std::string *bytes);
void runCallback(VyncClient *c, const std::string &name, VynValue args);
void closeSocket(VyncClient *c);
// The first of count call numbers in a row: never 0 (which marks one-way
// frames), none of an asynchronous call still unanswered.
uint32_t nextCallIds(VyncClient *c, int count);
// Sends the unsent bytes of asynchronous calls before a blocking call's
// own, so that frames never interleave.
int flushOutbox(VyncClient *c, int64_t deadline);
// A frame a blocking wait met that is not its own: a call-back is queued,
// an answer to an asynchronous call kept; anything else is dropped.
void keepFrame(VyncClient *c, VynFrame *f);
// Ends the asynchronous side of a client: its worker is let go and every
// outstanding completion runs with VYNC_CONN_LOST.
void endAsync(VyncClient *c);
// One step of the loop-driven client: what the socket holds and takes
// now, then every call-back and completion that is due. Frees a client
// disconnected meanwhile (VYNC_CONN_LOST then).
int stepClient(VyncClient *c);
// What vyncErrorText(nullptr) gives on this thread.
void setConnectError(const std::string &text);
// The caller's options as this build knows them (null: all defaults);
// false when their size is bad (vync.h).
bool readConnectOptions(const VyncConnectOptions *given, VyncConnectOptions *out);
// Frees a client record.
void freeClient(VyncClient *c);
// A client record over a socket that is connected and greeted already
// (for the fuzz target, which plays the server).
VyncClient *adoptSocket(int fd);
// The descriptor that turns readable once a connect in progress ended; -1
// when none is.
int connectWakeFd(VyncClient *c);

}  // namespace vynClient
