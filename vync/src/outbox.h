// SPDX-License-Identifier: MIT
// What waits to be sent on one connection: frame bytes, and the bytes of
// large reply strings that go out from where they lie, between them.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vynServer {

// The bytes of a large reply string, moved out of the reply (not copied)
// and sent after the outbox's byte `at` straight from here.
struct PendingRef {
  size_t at = 0;
  std::string bytes;
};

struct Outbox {
  // An emptied outbox keeps its byte buffer up to this size: a client that
  // once received one large frame keeps no memory for it.
  static constexpr size_t kKeptCapacity = 64 * 1024;

  std::string bytes;
  size_t pos = 0;  // bytes before this are sent
  // Reply strings between the bytes, in order: refs[refHead] is the next,
  // headSent of its bytes are sent; refBytes of all of them wait.
  std::vector<PendingRef> refs;
  size_t refHead = 0, headSent = 0, refBytes = 0;

  bool left() const { return pos < bytes.size() || refHead < refs.size(); }
  // The bytes still to be sent.
  size_t unsent() const { return bytes.size() - pos + refBytes; }
  // What waits, in wire order, as at most max pieces (max >= 2).
  int gather(iovec *iov, int max);
  // Counts n more bytes as sent, in gather's order.
  void advance(size_t n);
  // Drops what was sent from the front, unless fewer than keep bytes were
  // sent and some are left.
  void compact(size_t keep);
  // Sends what the socket takes now: 1 when all went, 0 when the socket is
  // full, -1 on an error (errno set).
  int sendTo(int fd);
  // Empties it; its byte buffer goes too when it is over kKeptCapacity.
  void reset();
  // Puts the unsent rest of `from` before what this holds, of which
  // nothing is sent yet, leaving `from` empty.
  void prepend(Outbox &from);
  // The allocated bytes it holds.
  size_t held() const { return bytes.capacity() + refBytes; }
};

}  // namespace vynServer
