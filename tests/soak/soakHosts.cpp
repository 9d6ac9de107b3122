// SPDX-License-Identifier: MIT
// Worker placement on the soak's test hosts (see soakHosts.h).
#include "soakHosts.h"

#include <cstdlib>
#include <sstream>
#include <utility>

#include "soak.h"

namespace soak {
namespace {

std::vector<std::pair<std::string, std::string>> otherHosts() {
  std::vector<std::pair<std::string, std::string>> hosts;
  const char *listed = getenv("ZEL_SOAK_HOSTS");
  std::istringstream in(listed ? listed : "");
  for (std::string word; in >> word;) {
    size_t colon = word.find(':');
    if (colon != std::string::npos && colon > 0 && colon + 1 < word.size())
      hosts.emplace_back(word.substr(0, colon), word.substr(colon + 1));
  }
  return hosts;
}

}  // namespace

std::vector<std::string> soakHostPrefix(int id, bool victim, std::string *hostName) {
  static const std::vector<std::pair<std::string, std::string>> hosts = otherHosts();
  if (hosts.empty()) return {};
  size_t slot = victim ? size_t(id - kFirstVictimId) % (hosts.size() + 1) : size_t(id) % 2;
  if (slot == 0) return {};
  const auto &h = hosts[slot - 1];
  *hostName = h.first;
  // env, ip, unshare and sh each exec the next, so the pid is the worker's.
  return {"/usr/bin/env", "ip", "netns",   "exec", h.second,
          "unshare",      "-u", "/bin/sh", "-c",   "hostname \"$0\" && exec \"$@\"",
          h.first};
}

}  // namespace soak
