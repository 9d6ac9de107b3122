// SPDX-License-Identifier: MIT
// Who serves the other end of a connection to this host: the kernel's
// socket diagnostics, else its printed TCP tables.
#include "auth.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

struct TcpEntry {
  uint32_t localAddr, remoteAddr;  // as the kernel prints them: the raw in_addr word
  unsigned localPort, remotePort, state, uid;
};

// One address of /proc/net/tcp (8 hex digits) or tcp6 (32; only an IPv4
// address mapped into IPv6 is taken, as that is how a dual-stack listener
// holds IPv4 connections).
bool parseAddress(const char *hex, size_t length, uint32_t *addr) {
  unsigned long long v;
  if (length == 8) return sscanf(hex, "%8llx", &v) == 1 && (*addr = static_cast<uint32_t>(v), true);
  if (length != 32 || strncmp(hex, "0000000000000000FFFF0000", 24) != 0) return false;
  return sscanf(hex + 24, "%8llx", &v) == 1 && (*addr = static_cast<uint32_t>(v), true);
}

bool parseEntry(const char *line, TcpEntry *e) {
  char local[40], remote[40];
  if (sscanf(line, " %*u: %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f]:%x %x %*x:%*x %*x:%*x %*x %u", local,
             &e->localPort, remote, &e->remotePort, &e->state, &e->uid) != 6)
    return false;
  return parseAddress(local, strlen(local), &e->localAddr) &&
         parseAddress(remote, strlen(remote), &e->remoteAddr);
}

// The same from the kernel's printed tables, a line for every socket of
// the host: the accepted socket, else the listener on its port.
VynPeerOwner ownerFromTables(const sockaddr_in &self, const sockaddr_in &peer, unsigned *uid) {
  unsigned peerPort = ntohs(peer.sin_port), selfPort = ntohs(self.sin_port);
  bool haveListener = false;
  unsigned listenerUid = 0;
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE *f = fopen(table, "re");
    if (!f) continue;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
      TcpEntry e;
      if (!parseEntry(line, &e) || e.localPort != peerPort) continue;
      if (e.remotePort == selfPort && e.remoteAddr == self.sin_addr.s_addr &&
          e.localAddr == peer.sin_addr.s_addr) {
        *uid = e.uid;
        found = true;
      } else if (e.state == 0x0A && !haveListener &&
                 (e.localAddr == 0 || e.localAddr == peer.sin_addr.s_addr)) {
        haveListener = true;
        listenerUid = e.uid;
      }
    }
    fclose(f);
    if (found) return VynPeerOwner::found;
  }
  if (!haveListener) return VynPeerOwner::unknown;
  *uid = listenerUid;
  return VynPeerOwner::found;
}

// The accepted socket's owner by an exact look-up of its four-tuple in
// the kernel: one answer whatever the number of sockets on the host, where
// the printed tables cost a parsed line for each of them (tens of
// milliseconds on a busy host, on every connect).
bool ownerFromDiag(const sockaddr_in &self, const sockaddr_in &peer, unsigned *uid) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  timeval limit{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  // The far end's socket: its local side is our peer, its remote side us.
  ask.request.id.idiag_sport = peer.sin_port;
  ask.request.id.idiag_dport = self.sin_port;
  ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = self.sin_addr.s_addr;
  ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  alignas(nlmsghdr) char reply[1024];
  ssize_t n = -1;
  if (send(fd, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask))
    n = recv(fd, reply, sizeof reply, 0);
  close(fd);
  const auto *h = reinterpret_cast<const nlmsghdr *>(reply);
  if (n < 0 || !NLMSG_OK(h, static_cast<size_t>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return false;
  *uid = static_cast<const inet_diag_msg *>(NLMSG_DATA(h))->idiag_uid;
  return true;
}

}  // namespace

VynPeerOwner vynPeerOwner(int fd, unsigned *uid) {
  sockaddr_in self{}, peer{};
  socklen_t selfLength = sizeof self, peerLength = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&self), &selfLength) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0 ||
      self.sin_family != AF_INET || peer.sin_family != AF_INET)
    return VynPeerOwner::unknown;
  // A connection to one of this host's own addresses leaves from that
  // same address; anything else went out to another host.
  bool loopback = (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
  if (!loopback && peer.sin_addr.s_addr != self.sin_addr.s_addr) return VynPeerOwner::elsewhere;
  if (ownerFromDiag(self, peer, uid)) return VynPeerOwner::found;
  return ownerFromTables(self, peer, uid);
}
