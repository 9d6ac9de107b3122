// SPDX-License-Identifier: MIT
#include "support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace zeltest {

// Socket helpers for tests, built on loopback TCP and AF_UNIX pairs. Listener lets the kernel
// choose a port and reads it back; FullPort combines it with connectLoopback to hold a port that
// stops answering, while ClosedPort and deadPort give ports without a listener. A port left at 0
// means that the setup did not complete. The close methods set their descriptor to -1, so the
// destructors can call them again. Both putBe32 forms append the highest byte first: 0x01020304
// becomes 01 02 03 04.
void putBe32(std::string *out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(char(value >> shift));
}

void putBe32(std::vector<uint8_t> *out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(uint8_t(value >> shift));
}

int connectLoopback(uint16_t port) {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return sock;
  ::close(sock);
  return -1;
}

bool sendAll(int sock, const std::string &data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, so the loop goes on from `sent`. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would end the test.
    ssize_t n = send(sock, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string readUntilClosed(int sock, int timeoutMs, bool *closed) {
  std::string data;
  char chunk[4096];
  for (;;) {
    pollfd watch{sock, POLLIN, 0};
    // The timeout starts anew for each chunk, so it bounds silence and not the total time. What
    // arrived before it is still returned.
    if (poll(&watch, 1, timeoutMs) <= 0) {
      if (closed) *closed = false;
      return data;
    }
    ssize_t n = read(sock, chunk, sizeof chunk);
    // A read error, such as a reset connection, counts as closed too.
    if (n <= 0) {
      if (closed) *closed = true;
      return data;
    }
    data.append(chunk, static_cast<size_t>(n));
  }
}

Listener::Listener(int backlog) {
  sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address still has port 0, which asks the kernel for a free one; getsockname then tells
  // which. On failure `port` stays 0.
  if (bind(sock, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(sock, backlog) != 0 ||
      getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    return;
  port = ntohs(addr.sin_port);
}

void Listener::close() {
  if (sock >= 0) ::close(sock);
  sock = -1;
}

std::string Listener::acceptAndRead(int timeoutMs, bool *accepted) {
  pollfd watch{sock, POLLIN, 0};
  bool got = poll(&watch, 1, timeoutMs) > 0;
  if (accepted) *accepted = got;
  if (!got) return std::string();
  int conn = accept(sock, nullptr, nullptr);
  // `timeoutMs` applies again here, to each silence on the accepted connection.
  std::string data = readUntilClosed(conn, timeoutMs);
  ::close(conn);
  return data;
}

bool Listener::pending(int timeoutMs) const {
  pollfd watch{sock, POLLIN, 0};
  return poll(&watch, 1, timeoutMs) > 0;
}

FullPort::FullPort() {
  if (listener_.port == 0) return;
  // The kernel completes this connection without an accept, so it takes up the queue of the
  // listener, which was made with backlog 0.
  queued_ = connectLoopback(listener_.port);
  // The queued connection must sit in the accept queue before the port counts as full.
  if (queued_ >= 0 && listener_.pending(10000)) port = listener_.port;
}

FullPort::~FullPort() {
  if (queued_ >= 0) ::close(queued_);
}

ClosedPort::ClosedPort() {
  sock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (sock_ >= 0 && bind(sock_, reinterpret_cast<sockaddr *>(&addr), len) == 0 &&
      getsockname(sock_, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  if (sock_ >= 0) ::close(sock_);
}

// Another process may bind this port later; ClosedPort keeps hold of its own.
uint16_t deadPort() {
  Listener gone;
  uint16_t port = gone.port;
  gone.close();
  return port;
}

SocketPair::SocketPair(int type) {
  int fds[2];
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) == 0) {
    sock = fds[0];
    peer = fds[1];
  }
}

SocketPair::~SocketPair() {
  closeSock();
  closePeer();
}

void SocketPair::closeSock() {
  if (sock >= 0) ::close(sock);
  sock = -1;
}

void SocketPair::closePeer() {
  if (peer >= 0) ::close(peer);
  peer = -1;
}

std::future<std::vector<uint8_t>> SocketPair::startPeerReader() {
  // The thread uses a copy of the descriptor, so `peer` must stay open until the future is ready.
  // Close `sock` before waiting for the result, as the reader ends only when the stream does.
  int fd = peer;
  return std::async(std::launch::async, [fd] {
    std::vector<uint8_t> all;
    uint8_t chunk[65536];
    for (;;) {
      ssize_t got = read(fd, chunk, sizeof chunk);
      if (got <= 0) return all;
      all.insert(all.end(), chunk, chunk + got);
    }
  });
}

size_t SocketPair::fill() {
  int size = 4096;
  // A small send buffer fills after little data. MSG_DONTWAIT then makes send fail instead of
  // blocking, which ends the loop, provided nobody reads `peer` meanwhile.
  setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::vector<uint8_t> junk(4096, 0xee);
  size_t total = 0;
  for (;;) {
    ssize_t put = send(sock, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put <= 0) return total;
    total += size_t(put);
  }
}

}  // namespace zeltest
