// SPDX-License-Identifier: MIT
#include "ownHost.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

// Each query walks the system's interface list afresh, and nothing is cached between calls. The
// lookups pass captureless lambdas to the scan and collect their answer in a local struct reached
// through data. Addresses stay in network order and are converted only for comparing with
// host-order constants.
bool ownHostScan(bool (*visit)(const OwnHostInterface &entry, void *data), void *data) {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (const ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    OwnHostInterface entry;
    entry.address = reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr;
    entry.up = (a->ifa_flags & IFF_UP) != 0;
    entry.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0 || (ntohl(entry.address) >> 24) == 127;
    // Leaves by break rather than return so that the list is still freed.
    if (visit(entry, data)) break;
  }
  freeifaddrs(list);
  return true;
}

bool ownHostHeldByAnInterface(uint32_t address) {
  struct Search {
    uint32_t address;
    bool held;
  } search{address, false};
  ownHostScan(
      [](const OwnHostInterface &entry, void *data) {
        Search *s = static_cast<Search *>(data);
        s->held = entry.address == s->address;
        return s->held;
      },
      &search);
  return search.held;
}

bool ownHostIsLocal(uint32_t address) {
  uint32_t host = ntohl(address);
  // A connect to the unspecified address reaches this host too.
  if (host == INADDR_ANY || (host >> 24) == 127) return true;
  return ownHostHeldByAnInterface(address);
}

uint32_t ownHostByInterfaces(bool loopbackFirst) {
  struct Firsts {
    uint32_t loopback = 0, other = 0;
  } firsts;
  ownHostScan(
      [](const OwnHostInterface &entry, void *data) {
        Firsts *f = static_cast<Firsts *>(data);
        uint32_t &slot = entry.loopback ? f->loopback : f->other;
        // Zero marks an empty slot, so the first address that is up stays and later ones cannot
        // replace it.
        if (entry.up && slot == 0) slot = entry.address;
        return f->loopback != 0 && f->other != 0;
      },
      &firsts);
  uint32_t first = loopbackFirst ? firsts.loopback : firsts.other;
  uint32_t second = loopbackFirst ? firsts.other : firsts.loopback;
  return first != 0 ? first : second != 0 ? second : htonl(INADDR_LOOPBACK);
}
