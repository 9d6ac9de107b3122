// SPDX-License-Identifier: MIT
// Name-server endpoint, host identity, and starting the name server.
#include "names.h"

#include "clock.h"
#include "programs.h"
#include "values.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

NscEndpoint vynNameServer() {
  NscEndpoint ep;
  const char *port = getenv("ZEL_VYNC_NS_PORT");
  if (port && *port) {
    long p = strtol(port, nullptr, 10);
    // A value outside 1 to 65535, such as 70000, leaves the endpoint's default port in place.
    if (p > 0 && p < 65536) ep.port = static_cast<uint16_t>(p);
  }
  ep.timeoutMs = 5000;
  return ep;
}

std::string vynExactVersion(const std::string &version) {
  std::string pattern = "^";
  for (char c : version) {
    // Pattern characters are escaped so they match themselves: version 1.2 becomes ^1\.2$, which
    // does not match 1x2.
    if (strchr(".*+[\\^$", c)) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

const std::string &vynHostName() {
  static const std::string name = [] {
    std::string n;
    if (nscHostName(&n) != NSC_OK || n.empty()) n = "localhost";
    return n;
  }();
  return name;
}

bool vynNameServerRemote() { return vynRemote(vynNameServer()); }

std::string vynNoNameServer(const NscEndpoint &ep, int status) {
  return "no name server at " + ep.host + " (port " + std::to_string(ep.port) +
         "): " + nscStatusText(status);
}

std::string vynHostAddress() {
  std::string address;
  NscEndpoint ep = vynNameServer();
  // Never loopback: the name server hands the address to other hosts.
  if (vynRemote(ep) && nscRouteAddress(ep.host, &address) == NSC_OK && address.rfind("127.", 0) != 0)
    return address;
  if (nscHostAddress(&address) != NSC_OK) address = "127.0.0.1";
  return address;
}

bool vynNameServerDown(int status) {
  return status == NSC_REFUSED || status == NSC_CONNECT_FAILED || status == NSC_TIMED_OUT ||
         status == NSC_IO_ERROR || status == NSC_SHORT_REPLY || status == NSC_RESOLVE_FAILED;
}

bool vynEnsureNameServer(std::string *error) {
  NscEndpoint ep = vynNameServer();
  std::string version;
  if (vynRemote(ep)) {
    // None can be started on another host, and one started here would
    // split the network's services in two.
    int status = nscServerVersion(ep, &version);
    if (status != NSC_OK) *error = vynNoNameServer(ep, status);
    return status == NSC_OK;
  }
  ep.timeoutMs = 1000;
  if (nscServerVersion(ep, &version) == NSC_OK) return true;
  if (!vynStartProgram("zelNameServer", error)) return false;
  int64_t deadline = vynNowMs() + 5000;
  while (vynNowMs() < deadline) {
    if (nscServerVersion(ep, &version) == NSC_OK) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *error = "the name server did not answer within 5 seconds of its start";
  return false;
}
