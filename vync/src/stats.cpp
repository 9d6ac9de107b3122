// SPDX-License-Identifier: MIT
// The server's figures for a statistics reply: walked on demand, so the
// paths that serve calls keep no counter of their own for it.
#include <algorithm>
#include <cstring>

#include "sender.h"
#include "serverState.h"
#include "values.h"

using namespace vynServer;

int vynServerStats(VynServerStats *out) {
  if (!out || out->size < 8 || out->size % 4 != 0) return -1;
  VynServerStats s{};
  s.size = out->size;
  s.ioThreads = static_cast<int32_t>(senderThreads());
  const ServerState &st = vynServerState();
  for (const Conn *c : st.conns) {
    if (c->dead) continue;
    if (c->greeted) s.clientsGreeted++;
    else s.clientsUngreeted++;
    s.bufferedIn += c->receive.in.size();
    s.bufferedOut += outputHeld(c);
    if (c->output.outputHeld) s.outputHeldNow++;
  }
  s.bufferedBound = vynLimits().maxBuffered;
  s.closedUngreeted = st.ungreetedClosed;
  s.heldBackNow = st.pressured.size();
  std::memcpy(out, &s, std::min(sizeof s, static_cast<size_t>(out->size)));
  return 0;
}
