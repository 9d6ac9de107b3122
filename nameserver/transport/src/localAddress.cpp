// SPDX-License-Identifier: MIT
// Whether an IPv4 address is one of this host's own: the rule of ownHost.h,
// and the addresses of the host's own name by the transport's resolver.
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "ownHost.h"
#include "transport.h"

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

bool smnIsLocalAddress(uint32_t address) { return ownHostIsLocal(address) || heldByOwnName(address); }
