// How the library meets the name server: endpoint, exact-version pattern,
// local host identity, and starting it when none answers.
#pragma once

#include "nsclientpp.h"

#include <string>

// 127.0.0.1 and the name server's port (ZEL_VYNC_NS_PORT overrides it).
NscEndpoint vynNameServer();
// A name-server pattern that matches exactly `version`.
std::string vynExactVersion(const std::string &version);
const std::string &vynHostName();
// This host's IPv4 address for its exports (see nscLocalHostAddress).
std::string vynHostAddress();
// True for statuses that mean nobody answered at the name server's port.
bool vynNameServerDown(int status);
// Starts the name server when none answers and waits a few seconds for it.
bool vynEnsureNameServer(std::string *error);
