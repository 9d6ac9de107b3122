// SPDX-License-Identifier: MIT
// What the files of a server connection's jobs call on one another. The
// lifecycle is in connection.cpp; its other jobs each have a file of their
// own, named below.
#pragma once

#include "serverState.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vynServer {

// bufferPool.cpp
inline constexpr size_t kSpareMax = 256u << 10;

// The smallest spare buffer of at least `min` bytes (the last one given
// back first: it is the one still in the cache), or a new one.
RecvBuffer takeBuffer(size_t min);

// Empties b; its memory goes to the pool while the pool has room.
void giveBuffer(RecvBuffer &b);

// Memory a departed client's frames and replies took goes back to the
// system, at most once a second: freed heap pages in the middle of the heap
// stay resident otherwise, and a burst of large frames would leave the
// server that much bigger for good.
void trimHeap();

// bounds.cpp
// A connection with this much output unsent runs no more frames until it
// is under half of it.
inline constexpr size_t kOutputHold = 1u << 20;

// The read watch is off while frames wait for a later turn or the bounds
// hold the connection back.
void syncPause(Conn *c);

// Holding a connection back needs its read watch off: a loop that cannot
// pause one would report it without end, so there every connection runs
// what it has at once, as it always did.
bool canHold();

// Bytes of unsent output: what waits here and what an I/O thread holds.
size_t unsentOf(const Conn *c);

// Its output is under half the hold again: its frames go on.
void outputDrained(Conn *c);

void holdForOutput(Conn *c);

// Unsent output over the soft bound starts its grace time; under it, the
// time is off again.
void watchSoftBound(Conn *c);

// Counts the bytes c's buffers hold (input received, not the room a frame's
// announced length reserves; output queued) in the total of all
// connections. Over the bound nobody is dropped: the biggest senders are
// held back instead (hold).
void account(Conn *c);

void relieveIfUnder();

void noteReceived(Conn *c, size_t n);

// Over the bound on all buffers, c is one of the big senders to hold back
// (unless it is the one let on to finish its frame).
bool holdsBack(Conn *c);

// Held back by the bound on all buffers: nothing more is read from c (and
// its frames left wait) until the buffers are back under it.
void hold(Conn *c);

// One held-back connection in the middle of a frame (the oldest) is let on
// to finish it, so that frames begun are not held for ever by others that
// hold memory too; it has the frame time again to do so.
void admitNext();

// symbolCollection.cpp
// After a frame that brought new names.
void collectIfDue();

bool wantsSymbolRoom(const VynSymbolShare &s);

// Decodes one frame's payload. A frame refused for want of symbol room is
// decoded once more after a collection; the names of the first try that
// nothing holds went back to the share with it, so the share pays once.
// A call of a procedure that keeps nothing of its arguments is then not
// refused: the names that still find no room go to *scratch, which must
// outlive the frame's run.
bool decodeFrame(Conn *c, const uint8_t *payload, uint32_t len, VynFrame *f, std::string *error,
                 std::unique_ptr<VynScratchNames> *scratch);

// A call that brings more new names than there is room for is not run and
// gets an error reply; the connection stays, and so do its other calls.
void refuseForSymbols(Conn *c, const VynFrame &f, const std::string &error);

// turns.cpp
// The share of one turn of the loop a connection's frames may take.
struct Turn {
  unsigned frames;
  int64_t endUs;
  bool ran = false;
};

Turn newTurn();

enum class Stop { none, turn, pressure, output };

// Why c is to take in no more frames now: its output is at the hold, or
// the bounds hold it back; Stop::none when neither.
Stop heldBack(Conn *c);

// Runs c's next share of the frames it holds; the rest waits again.
void takeTurn(Conn *c);

void queueTurn(Conn *c);

// frames.cpp
// Decodes and runs the whole frames at p, as many as c's turn allows:
// their replies go out together when the handler ends. Returns the bytes
// they took; *need is the size of the frame begun after them once its
// length is in (else 0). *stop says why whole frames were left.
size_t runFrames(Conn *c, const uint8_t *p, size_t avail, size_t *need, bool *progressed, Turn *turn,
                 Stop *stop);

// What a receive held beyond its whole frames is kept in c->receive.in, with room
// for all of the frame it begins (growing by doubling would hold up to
// twice its size, and copy it on the way).
void keepRest(Conn *c, const char *rest, size_t size, size_t need);

// Appends bytes received to what c->receive.in holds.
void appendIn(Conn *c, const char *bytes, size_t n);

// receiving.cpp
void onReadable(void *data, int *, KelInputId *);

// deadlines.cpp
// A sweep due later than this deadline is brought forward to it.
void armSweep(uint32_t seconds);

// ungreeted.cpp
// The peer's address as a key (0 when it has none, as a socket pair).
uint64_t peerKey(int fd);

void uncountUngreeted(Conn *c);

void countUngreeted(Conn *c);

// connection.cpp
void destroy(Conn *c);

}  // namespace vynServer
