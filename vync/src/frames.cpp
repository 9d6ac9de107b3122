// SPDX-License-Identifier: MIT
// The frame loop: decoding and running the whole frames received, keeping
// the start of an unfinished one.
#include "clock.h"
#include "connectionParts.h"
#include "server.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace vynServer {

namespace {

constexpr uint32_t kGreetingMaxFrame = 64 * 1024;  // before a client is known

// After a whole frame this large, receives go to pooled room of its size,
// until kSmallRun small frames have come since.
constexpr size_t kLargeFrame = 16 * 1024;

constexpr unsigned kSmallRun = 16;

// The least room kept for the start of an unfinished frame.
constexpr size_t kSmallRoom = 4096;

}  // namespace

Stop heldBack(Conn *c) {
  if (unsentOf(c) >= kOutputHold && canHold()) return Stop::output;
  return holdsBack(c) ? Stop::pressure : Stop::none;
}

size_t runFrames(Conn *c, const uint8_t *p, size_t avail, size_t *need, bool *progressed, Turn *turn,
                 Stop *stop) {
  size_t used = 0;
  *need = 0;
  bool wasRunning = c->receive.running;
  c->receive.running = true;
  while (!c->dead) {
    const uint8_t *at = p + used;
    size_t left = avail - used;
    uint32_t limit = c->greeted ? vynLimits().maxFrame : std::min(vynLimits().maxFrame, kGreetingMaxFrame);
    uint32_t len = 0;
    VynFrameRead read = vynReadFrame(at, left, limit, &len);
    if (read == VynFrameRead::more && left < 4) break;
    if (read == VynFrameRead::error) {
      if (len == 0) drop(c, "empty frame");
      else drop(c, "frame of %u bytes exceeds the limit of %u", len, limit);
      break;
    }
    // Nothing but the greeting's own frames is decoded before the greeting
    // is accepted: a peer nobody knows yet must not add to the symbol table
    // or run anything.
    if (!c->greeted && left > 4) {
      bool challenged = !c->clientProof.empty();
      if (at[4] != (challenged ? VYN_FRAME_PROOF : VYN_FRAME_HELLO)) {
        drop(c, "expected a %s, got frame kind %u", challenged ? "token proof" : "greeting", at[4]);
        break;
      }
    }
    if (read == VynFrameRead::more) {
      *need = 4 + size_t(len);
      break;
    }
    Stop held = heldBack(c);
    if (held != Stop::none) {
      *stop = held;
      break;
    }
    if (turn->ran && (turn->frames == 0 || vynNowUs() >= turn->endUs)) {
      *stop = Stop::turn;
      break;
    }
    size_t shareLeft = c->symbols.share.left;
    {
      std::unique_ptr<VynScratchNames> scratch;  // outlives f, whose value may hold its names
      VynFrame f;
      std::string error;
      bool refused = false;
      if (!decodeFrame(c, at + 4, len, &f, &error, &scratch)) {
        bool call = f.kind == VYN_FRAME_CALL || f.kind == VYN_FRAME_ONEWAY;
        if (!c->greeted || !call || !wantsSymbolRoom(c->symbols.share)) {
          drop(c, "undecodable frame of %u bytes: %s", len, error.c_str());
          break;
        }
        refuseForSymbols(c, f, error);
        refused = true;
      }
      used += 4 + len;
      if (4 + size_t(len) >= kLargeFrame) {
        c->receive.bigFrame = 4 + size_t(len);
        c->receive.smallSince = 0;
      } else if (c->receive.bigFrame && ++c->receive.smallSince == kSmallRun) {
        c->receive.bigFrame = 0;
      }
      *progressed = true;
      turn->ran = true;
      if (turn->frames) turn->frames--;
      if (!refused) handleFrame(c, f);
    }
    if (c->symbols.share.left != shareLeft) collectIfDue();
  }
  c->receive.running = wasRunning;
  return used;
}

void keepRest(Conn *c, const char *rest, size_t size, size_t need) {
  size_t room = std::max({need, size, kSmallRoom});
  if (c->receive.in.capacity() < room) {
    RecvBuffer b = takeBuffer(room);
    memcpy(b.data(), rest, size);  // rest may lie in c->receive.in
    b.grew(size);
    giveBuffer(c->receive.in);
    c->receive.in = std::move(b);
    return;
  }
  if (rest != c->receive.in.data()) memmove(c->receive.in.data(), rest, size);
  c->receive.in.clear();
  c->receive.in.grew(size);
}

void appendIn(Conn *c, const char *bytes, size_t n) {
  if (c->receive.in.roomSize() < n) {
    RecvBuffer b = takeBuffer(std::max(c->receive.in.size() + n, kSmallRoom));
    memcpy(b.data(), c->receive.in.data(), c->receive.in.size());
    b.grew(c->receive.in.size());
    giveBuffer(c->receive.in);
    c->receive.in = std::move(b);
  }
  memcpy(c->receive.in.room(), bytes, n);
  c->receive.in.grew(n);
}

}  // namespace vynServer
