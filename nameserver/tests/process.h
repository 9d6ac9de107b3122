// SPDX-License-Identifier: MIT
// Starting and watching the name server from a test: its program, its
// port, and one request with its whole reply.
#pragma once

#include <unistd.h>

#include <string>

#include "nsprotocol.h"
#include "support/process.h"
#include "support/sockets.h"
#include "wire.h"

namespace proc {

using zeltest::awaitFileWithPid;
using zeltest::Child;
using zeltest::Watched;

inline std::string serverPath() { return zeltest::binPath("zelNameServer"); }

// A connected socket to the name server's port, or -1.
inline int connectServer() { return zeltest::connectLoopback(NSP_DEFAULT_PORT); }

// Sends one request and returns the whole reply (empty when none).
inline std::string ask(const std::string &request, bool *closed = nullptr) {
  int sock = connectServer();
  if (sock < 0) return std::string();
  wire::sendAll(sock, request);
  std::string reply = wire::readUntilClosed(sock, 20000, closed);
  close(sock);
  return reply;
}

}  // namespace proc
