// SPDX-License-Identifier: MIT
// Drives one context with a random mix of puts, header updates, commits and
// partial sends over a socket pair with a small buffer, and checks that the
// peer receives exactly the committed messages, in order.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transportTesting.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fuzz input becomes up to 200 operations on one MsgContext, mirrored in a plain byte model.
// `current` holds the message being built, a commit moves it to the end of `committed`, and
// `received` collects what the peer has read. The lengths are compared after each step and the
// bytes once at the end, when everything has been flushed. A mismatch traps, which the fuzzer sees
// as a crash.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

void appendWord(Bytes &out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

void setWord(Bytes &out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; i++) out[at + i] = uint8_t(value >> (24 - 8 * i));
}

struct Input {
  const uint8_t *data;
  size_t size;
  // Reads big-endian and supplies zeros once the input runs out: with only 0x12 left, take(4)
  // gives 0x12000000.
  uint32_t take(int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; i++) {
      value = value << 8;
      if (size > 0) {
        value |= *data++;
        size--;
      }
    }
    return value;
  }
};

struct Harness {
  int sock = -1, peer = -1;
  MsgContext *ctx = nullptr;
  Bytes committed, current, received;
  std::vector<char> text;

  Harness() : text(9000) {
    int fds[2];
    check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    sock = fds[0];
    peer = fds[1];
    // A small send buffer makes partial sends likely, and the non-blocking peer lets drain() stop
    // when nothing is left to read.
    int small = 4096;
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fcntl(peer, F_SETFL, O_NONBLOCK);
    for (size_t i = 0; i < text.size(); i++) text[i] = char('A' + i % 53);
    int err = 0;
    check(msgOpen(&ctx, &err, sock));
  }
  ~Harness() {
    msgRelease(ctx);
    close(sock);
    close(peer);
  }
  void drain() {
    uint8_t chunk[16384];
    ssize_t got;
    while ((got = read(peer, chunk, sizeof chunk)) > 0) received.insert(received.end(), chunk, chunk + got);
  }
  void flushNow() {
    if (ctx->retryTime != 0) ctx->retryTime = 1;  // due at once
    check(msgFlush(ctx));
  }
  // Mirrors an XDR string: length word, text, zeros up to a multiple of four. Length 5 adds 4 + 5
  // + 3 = 12 bytes.
  void putString(uint32_t length) {
    check(msgPutString(ctx, text.data(), length));
    appendWord(current, length);
    current.insert(current.end(), text.begin(), text.begin() + length);
    while (current.size() % 4 != 0) current.push_back(0);
  }
  void step(Input &in) {
    switch (in.take(1) % 8) {
      case 0: {
        uint32_t value = in.take(4);
        check(msgPutInt(ctx, value));
        appendWord(current, value);
        break;
      }
      case 1: putString(in.take(2) % uint32_t(text.size())); break;
      case 2:
        check(msgPutPad(ctx));
        appendWord(current, 0);
        appendWord(current, 0);
        break;
      case 3: {
        uint16_t type = uint16_t(in.take(2));
        // An update needs the 8 header bytes to be present and must fail otherwise. The length it
        // writes leaves them out, so a 20-byte message declares 12.
        bool fits = current.size() >= 8;
        check(msgHdrUpdate(ctx, type) == fits);
        if (fits) {
          setWord(current, 0, type);
          setWord(current, 4, uint32_t(current.size() - 8));
        }
        break;
      }
      case 4:
        check(msgCommit(ctx, nullptr));
        committed.insert(committed.end(), current.begin(), current.end());
        current.clear();
        break;
      case 5: drain(); break;
      case 6: flushNow(); break;
      case 7:
        // Up to 255 * 8 = 2040 words, or 8160 bytes, well above the send buffer size asked for.
        for (uint32_t n = in.take(1) * 8; n > 0; n--) {
          check(msgPutInt(ctx, n));
          appendWord(current, n);
        }
        break;
    }
    check(msgLength(ctx) == current.size());
  }
  void finish() {
    check(msgCommit(ctx, nullptr));
    committed.insert(committed.end(), current.begin(), current.end());
    current.clear();
    // Reading makes room for the next flush. The round limit turns a send that never completes
    // into a failed check instead of an endless loop.
    for (int rounds = 0; ctx->send.buffer != nullptr && rounds < 1000000; rounds++) {
      drain();
      flushNow();
    }
    check(ctx->send.buffer == nullptr);
    // Collects what the last flush sent after the loop's last read.
    drain();
    check(received == committed);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Harness harness;
  Input in{data, size};
  for (int ops = 0; in.size > 0 && ops < 200; ops++) harness.step(in);
  harness.finish();
  return 0;
}
