// Helpers for the transport tests: a socket pair with a reader, a reference
// XDR encoder and a recording Reporter.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <future>
#include <string>
#include <vector>

#include "transport.h"

using Bytes = std::vector<uint8_t>;

// Most significant byte first, whatever the host order: 0x01020304 appends 01 02 03 04.
inline void appendWord(Bytes &out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

// The length word leaves out the padding: "abcde" appends 4 + 5 + 3 = 12 bytes. Padding is
// measured on all of `out`, so its size must be a multiple of 4 on entry.
inline void appendString(Bytes &out, const std::string &text) {
  appendWord(out, uint32_t(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

inline Bytes readAll(int fd) {
  Bytes all;
  uint8_t chunk[65536];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    // End of stream and a read error both end the loop, keeping what has arrived.
    if (got <= 0) return all;
    all.insert(all.end(), chunk, chunk + got);
  }
}

// A connected pair: `sock` is ours, `peer` the far end.
struct SocketPair {
  int sock = -1;
  int peer = -1;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      sock = fds[0];
      peer = fds[1];
    }
  }
  ~SocketPair() {
    if (sock >= 0) close(sock);
    if (peer >= 0) close(peer);
  }
  SocketPair(const SocketPair &) = delete;
  SocketPair &operator=(const SocketPair &) = delete;

  // Everything the peer receives until our side closes.
  std::future<Bytes> startReader() {
    int fd = peer;
    // The future's destructor waits for the task, so call closeOurs() before get() or dropping the
    // future; otherwise the read never ends.
    return std::async(std::launch::async, [fd] { return readAll(fd); });
  }
  void closeOurs() {
    close(sock);
    // Keeps the destructor from closing a descriptor number that may have been reused.
    sock = -1;
  }
  // Fills our side until the socket takes nothing more; returns the byte count.
  size_t fill() {
    int size = 4096;
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    std::vector<uint8_t> junk(4096, 0xee);
    size_t total = 0;
    for (;;) {
      // MSG_DONTWAIT makes a full socket fail here instead of blocking, which ends the loop.
      ssize_t put = send(sock, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (put <= 0) return total;
      total += size_t(put);
    }
  }
};

struct Report {
  std::string tag;
  int severity;
  std::string text;
  bool operator==(const Report &o) const { return tag == o.tag && severity == o.severity && text == o.text; }
};

inline void PrintTo(const Report &r, std::ostream *os) { *os << r.tag << " : " << r.severity << " : " << r.text; }

struct ReportLog {
  std::vector<Report> reports;
  // The Reporter holds a pointer to this log, so the log must outlive it and not move.
  Reporter reporter() { return Reporter{&ReportLog::record, this}; }
  static void record(const char *tag, int severity, const char *text, void *userData) {
    static_cast<ReportLog *>(userData)->reports.push_back({tag, severity, text});
  }
};

inline std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char *fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  // Longer results are cut to 511 characters plus the terminator.
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}
