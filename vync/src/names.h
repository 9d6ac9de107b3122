// SPDX-License-Identifier: MIT
// How the library meets the name server: endpoint, exact-version pattern,
// local host identity, and starting it when none answers.
#pragma once

#include "nsclientpp.h"

#include <string>

// The network's name server (ZEL_NS_HOST, else 127.0.0.1) and its port
// (ZEL_VYNC_NS_PORT overrides it).
NscEndpoint vynNameServer();
// True when the name server is on another host: none is started here then.
bool vynNameServerRemote();
inline bool vynRemote(const NscEndpoint &ep) { return ep.host != "127.0.0.1"; }
// "no name server at HOST (port P): why", the line a tool ends with.
std::string vynNoNameServer(const NscEndpoint &ep, int status);
// A name-server pattern that matches exactly `version`.
std::string vynExactVersion(const std::string &version);
const std::string &vynHostName();
// This host's IPv4 address for its exports: with a remote name server the
// address of the interface that reaches it, else nscHostAddress.
std::string vynHostAddress();
// True for statuses that mean nobody answered at the name server's port.
bool vynNameServerDown(int status);
// Starts the name server when none answers and waits a few seconds for it;
// a remote one is only asked.
bool vynEnsureNameServer(std::string *error);
