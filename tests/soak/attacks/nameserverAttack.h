// SPDX-License-Identifier: MIT
// Shared by the name-server attack scenarios: hand-made requests, and the
// innocent request whose delay each scenario records.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "attack.h"
#include "nsclientpp.h"
#include "soakRaw.h"

namespace soak {
namespace ns {

// An XDR string: length word, bytes, zero padding to a multiple of 4.
inline std::string xdrString(const std::string &s) {
  std::string out;
  be32(&out, uint32_t(s.size()));
  out += s;
  out.append((4 - s.size() % 4) % 4, '\0');
  return out;
}

inline std::string xdrInt(int32_t v) {
  std::string out;
  be32(&out, uint32_t(v));
  return out;
}

// Sends one request on a fresh loopback connection to the name server and
// leaves the reply unread; the open socket, or -1. The server takes
// connections in order, so anything connected later waits behind it.
inline int sendRequest(uint32_t code, const std::string &body) {
  int fd = connectTo(NSC_DEFAULT_PORT);
  if (fd >= 0) sendAll(fd, nsHeader(code, int32_t(body.size())) + body);
  return fd;
}

// The milliseconds an innocent version request took, or -1 when it was not
// answered within limitMs.
inline long innocentMs(int limitMs) {
  NscEndpoint ep;
  ep.timeoutMs = limitMs;
  std::string version;
  uint64_t start = nowUs();
  if (nscServerVersion(ep, &version) != NSC_OK) return -1;
  return long((nowUs() - start) / 1000);
}

inline std::string msText(long ms) { return ms < 0 ? "no answer" : std::to_string(ms) + " ms"; }

}  // namespace ns
}  // namespace soak
