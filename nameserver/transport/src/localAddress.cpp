// SPDX-License-Identifier: MIT
// Whether an IPv4 address is one of this host's own: the one scan of the
// interfaces, for the own-address rule and for the choice of the host's
// own address (connect.cpp).
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "transport.h"

bool smnHeldByAnInterface(uint32_t address) {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool held = false;
  for (const ifaddrs *entry = list; entry != nullptr && !held; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    held = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr == address;
  }
  freeifaddrs(list);
  return held;
}

namespace {

bool heldByOwnName(uint32_t address) {
  char name[256];
  if (gethostname(name, sizeof name) != 0) return false;
  name[sizeof name - 1] = '\0';
  const hostent *host = gethostbyname(name);
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4) return false;
  for (char **entry = host->h_addr_list; *entry != nullptr; entry++)
    if (memcmp(*entry, &address, sizeof address) == 0) return true;
  return false;
}

}  // namespace

bool smnIsLocalAddress(uint32_t address) {
  uint32_t host = ntohl(address);
  // A connect to the unspecified address reaches this host too.
  if (host == INADDR_ANY || (host >> 24) == 127) return true;
  return smnHeldByAnInterface(address) || heldByOwnName(address);
}
