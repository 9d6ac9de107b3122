// SPDX-License-Identifier: MIT
// Symbol collection, and the frames refused for want of symbol room.
#include "connectionParts.h"
#include "server.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vynServer {

namespace {

// Symbol collection. It runs only straight from the event loop with no
// procedure running: then no value decoded here is held anywhere but in
// what the program's roots mark (a frame is decoded, run and freed before
// the next one).
bool atCollectionPoint() { return vynServerState().depth == 1 && !vynServerState().call; }

// A collection starts at three quarters of the table's bound, and not
// before the table has grown by an eighth of it past what the last one
// kept, so a table held full by live names is not walked for every frame.
size_t collectionMark() {
  size_t bound = vynLimits().maxSymbolBytes;
  return std::max(bound / 4 * 3, vynServerState().keptSymbols + bound / 8);
}

}  // namespace

long collectSymbolsNow(const char *why) {
  ServerState &st = vynServerState();
  std::vector<VynSymbolRefund> refunds;
  long freed = vynSweepSymbols(&refunds);
  if (freed < 0) return freed;
  st.keptSymbols = vynSymbolCounts().bytes;
  st.collected = true;
  st.lastCollect = kelClockNow();
  // A client's share counts the names still held that it brought: what
  // nothing holds any more is its own again.
  size_t share = vynLimits().maxPeerSymbolBytes;
  for (const VynSymbolRefund &r : refunds) {
    auto it = st.byId.find(r.owner);
    if (it == st.byId.end()) continue;
    VynSymbolShare &s = it->second->symbols.share;
    s.left = std::min(share, s.left + r.bytes);
  }
  vynTrace(2, "symbols collected (%s): %ld released, %zu bytes kept", why, freed, st.keptSymbols);
  return freed;
}

void collectIfDue() {
  if (atCollectionPoint() && vynSymbolCounts().bytes >= collectionMark())
    collectSymbolsNow("high-water mark");
}

namespace {

// A frame was refused for want of room, in the table or in its client's
// share: collect, unless a collection ran within the last second and few
// new names came since (the table is then full of names still held, and
// another walk would free nothing).
bool collectForRoom() {
  if (!atCollectionPoint()) return false;
  ServerState &st = vynServerState();
  bool recent = st.collected && kelClockNow() - st.lastCollect < 1;
  if (recent && vynSymbolCounts().fresh < vynLimits().maxSymbolBytes / 64) return false;
  return collectSymbolsNow("room for new names") >= 0;
}

}  // namespace

bool wantsSymbolRoom(const VynSymbolShare &s) { return s.tableFull || s.exceeded; }

namespace {

// A call of a procedure that keeps nothing of its arguments: its new names
// may live for the call alone.
bool mayUseScratch(const Conn *c, const VynFrame &f) {
  if (f.kind != VYN_FRAME_CALL && f.kind != VYN_FRAME_ONEWAY) return false;
  auto it = c->svc->byName.find(f.name);
  return it != c->svc->byName.end() && it->second->keepsNothing;
}

// The last try for a frame still refused for want of room: its names that
// find no room are made in scratch, which frees them with the frame.
bool decodeWithScratch(Conn *c, const uint8_t *payload, uint32_t len, VynFrame *f, std::string *error,
                       std::unique_ptr<VynScratchNames> *scratch) {
  if (!c->greeted || !mayUseScratch(c, *f)) return false;
  VynSymbolShare &share = c->symbols.share;
  *scratch = std::make_unique<VynScratchNames>();
  share.scratch = scratch->get();
  std::string why = *error;
  error->clear();
  bool ok = vynDecodePayload(payload, len, c->id, f, error, &share);
  share.scratch = nullptr;
  share.tableFull = share.exceeded = false;
  if (!ok) {
    scratch->reset();
    return false;
  }
  vynTrace(2, "%s: %s; %zu new names of the call to '%s' live for the call alone", describe(c).c_str(),
           why.c_str(), (*scratch)->count(), f->name.c_str());
  return true;
}

}  // namespace

bool decodeFrame(Conn *c, const uint8_t *payload, uint32_t len, VynFrame *f, std::string *error,
                 std::unique_ptr<VynScratchNames> *scratch) {
  if (vynDecodePayload(payload, len, c->id, f, error, &c->symbols.share)) return true;
  if (!wantsSymbolRoom(c->symbols.share)) return false;
  if (collectForRoom()) {
    c->symbols.share.tableFull = c->symbols.share.exceeded = false;
    error->clear();
    if (vynDecodePayload(payload, len, c->id, f, error, &c->symbols.share)) return true;
    if (!wantsSymbolRoom(c->symbols.share)) return false;
  }
  // Refused after all, it stays refused for the reason of its first try.
  VynSymbolShare &share = c->symbols.share;
  std::string refused = *error;
  bool exceeded = share.exceeded, tableFull = share.tableFull;
  if (decodeWithScratch(c, payload, len, f, error, scratch)) return true;
  *error = refused;
  share.exceeded = exceeded;
  share.tableFull = tableFull;
  return false;
}

void refuseForSymbols(Conn *c, const VynFrame &f, const std::string &error) {
  c->symbols.share.tableFull = c->symbols.share.exceeded = false;
  if (!c->symbols.reported) {
    c->symbols.reported = true;
    vynReport("%s: %s; the call is refused, not run (later ones are traced)", describe(c).c_str(),
              error.c_str());
  } else {
    vynTrace(1, "%s: %s; the call is refused", describe(c).c_str(), error.c_str());
  }
  if (f.kind != VYN_FRAME_CALL) return;
  VynFrame e;
  e.kind = VYN_FRAME_ERROR;
  e.callId = f.callId;
  e.name = error + "; the call was not run";
  sendFrame(c, e);
}

}  // namespace vynServer

using namespace vynServer;

int vynKeepsNoArguments(VynValue procedure) {
  if (vynGetType(procedure) != VYN_PROCEDURE) return 0;
  static_cast<VynProcedure *>(procedure)->keepsNothing = true;
  return 1;
}
