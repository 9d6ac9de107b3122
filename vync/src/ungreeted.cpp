// SPDX-License-Identifier: MIT
// Peers that have not greeted: counted by address and in all, the oldest
// closed past the bounds.
#include "connectionParts.h"
#include "server.h"
#include "serverSettings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace vynServer {

uint64_t peerKey(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0) return 0;
  if (a.ss_family == AF_INET)
    return (uint64_t{1} << 32) | ntohl(reinterpret_cast<sockaddr_in *>(&a)->sin_addr.s_addr);
  if (a.ss_family == AF_INET6) {
    const uint8_t *b = reinterpret_cast<sockaddr_in6 *>(&a)->sin6_addr.s6_addr;
    uint64_t h = 1469598103934665603ull;
    for (int i = 0; i < 16; ++i) h = (h ^ b[i]) * 1099511628211ull;
    return h | (uint64_t{1} << 63);
  }
  return 0;
}

void uncountUngreeted(Conn *c) {
  if (!c->countedUngreeted) return;
  ServerState &st = vynServerState();
  c->countedUngreeted = false;
  auto at = std::find(st.ungreeted.begin(), st.ungreeted.end(), c);
  if (at != st.ungreeted.end()) st.ungreeted.erase(at);
  auto by = st.ungreetedBy.find(c->peer);
  if (by != st.ungreetedBy.end() && --by->second == 0) st.ungreetedBy.erase(by);
}

namespace {

// The oldest connection not greeted yet (from `peer` when samePeer) goes
// at once, descriptor and all: under a flood of them the descriptors must
// come back before the next accept.
void closeOldestUngreeted(uint64_t peer, bool samePeer, const char *why) {
  ServerState &st = vynServerState();
  Conn *oldest = nullptr;
  for (Conn *o : st.ungreeted)
    if (!samePeer || o->peer == peer) {
      oldest = o;
      break;
    }
  if (!oldest) return;
  st.ungreetedClosed++;
  uint32_t now = kelClockNow();
  if (st.ungreetedReportedAt != now) {
    st.ungreetedReportedAt = now;
    vynReport("%s: %zu connections that had not greeted closed so far (the oldest go first, %s)",
              oldest->svc->service.c_str(), st.ungreetedClosed, why);
  }
  markDead(oldest, why);
  auto at = std::find(st.dying.begin(), st.dying.end(), oldest);
  if (at == st.dying.end()) return;
  st.dying.erase(at);
  destroy(oldest);
}

// The bounds on connections not greeted yet: as set, or from the
// descriptor limit.
void ungreetedBounds(size_t *all, size_t *perAddress) {
  const ServerSettings &set = serverSettings();
  size_t files = vynServerState().fileLimit;
  *all = set.maxUngreeted ? set.maxUngreeted : std::clamp<size_t>(files / 4, 64, 4096);
  *perAddress = set.maxUngreetedPerAddress ? set.maxUngreetedPerAddress : std::max<size_t>(*all / 2, 16);
}

}  // namespace

void countUngreeted(Conn *c) {
  ServerState &st = vynServerState();
  size_t all, perAddress;
  ungreetedBounds(&all, &perAddress);
  auto by = st.ungreetedBy.find(c->peer);
  if (by != st.ungreetedBy.end() && by->second >= perAddress)
    closeOldestUngreeted(c->peer, true, "too many from one address");
  if (st.ungreeted.size() >= all) closeOldestUngreeted(0, false, "too many in all");
  c->countedUngreeted = true;
  st.ungreeted.push_back(c);
  st.ungreetedBy[c->peer]++;
}

void greeted(Conn *c) { uncountUngreeted(c); }

}  // namespace vynServer
