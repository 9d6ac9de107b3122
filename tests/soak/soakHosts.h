// SPDX-License-Identifier: MIT
// Where zelsoak's workers run when the soak spans several test hosts
// (tests/soak/lanSoak.sh): ZEL_SOAK_HOSTS lists the other hosts as
// "NAME:NAMESPACE ...", and a worker on one of them is started through
// `ip netns exec` under that host's name. Without it every worker runs
// beside the main process, as before.
#pragma once

#include <string>
#include <vector>

namespace soak {

// The command words that start worker `id` on its host (empty: here), with
// *hostName set to that host's name. Stable workers alternate between this
// host and the first other one; victims go round every host, so host
// deaths and cuts of the last hosts meet victims only.
std::vector<std::string> soakHostPrefix(int id, bool victim, std::string *hostName);

}  // namespace soak
