// SPDX-License-Identifier: MIT
// Loopback sockets for tests: a listener on an ephemeral port, a socket
// pair, bounded reads and whole writes, and big-endian writers.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <future>
#include <string>
#include <vector>

namespace zeltest {

// Appends `value` in network byte order.
void putBe32(std::string *out, uint32_t value);
void putBe32(std::vector<uint8_t> *out, uint32_t value);

// A connected socket to 127.0.0.1:`port`, or -1.
int connectLoopback(uint16_t port);

bool sendAll(int sock, const std::string &data);

// Everything the peer sends until it closes, or until `timeoutMs` passes
// without data (then `*closed` is false).
std::string readUntilClosed(int sock, int timeoutMs = 20000, bool *closed = nullptr);

// A loopback listener on an ephemeral port.
class Listener {
 public:
  explicit Listener(int backlog = 16);
  ~Listener() { close(); }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  int sock = -1;
  uint16_t port = 0;

  void close();
  // Accepts one connection (waiting at most `timeoutMs`) and returns all it
  // carried; `*accepted` tells whether anybody connected.
  std::string acceptAndRead(int timeoutMs = 20000, bool *accepted = nullptr);
  // A connection is waiting to be accepted (within `timeoutMs`).
  bool pending(int timeoutMs = 0) const;
};

// A loopback listener that never accepts: with a backlog of 0 and one
// connection queued, every further connection request goes unanswered.
// `port` is 0 when that could not be set up.
class FullPort {
 public:
  FullPort();
  ~FullPort();
  FullPort(const FullPort &) = delete;
  FullPort &operator=(const FullPort &) = delete;

  uint16_t port = 0;

 private:
  Listener listener_{0};
  int queued_ = -1;
};

// A loopback port bound but not listening: connects to it are refused, and
// nobody else can take it while the object lives.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort &) = delete;
  ClosedPort &operator=(const ClosedPort &) = delete;

  uint16_t port = 0;

 private:
  int sock_ = -1;
};

// A port on which nothing listens: bound once, then released.
uint16_t deadPort();

// A connected pair: `sock` is the end the code under test uses, `peer` the
// test's end.
class SocketPair {
 public:
  explicit SocketPair(int type = SOCK_STREAM);
  ~SocketPair();
  SocketPair(const SocketPair &) = delete;
  SocketPair &operator=(const SocketPair &) = delete;

  int sock = -1;
  int peer = -1;

  void closeSock();
  void closePeer();
  // Everything `peer` receives until `sock` closes, read on a thread so the
  // code under test may write more than the socket holds.
  std::future<std::vector<uint8_t>> startPeerReader();
  // Fills `sock` until it takes nothing more; returns the byte count.
  size_t fill();
};

}  // namespace zeltest
