// SPDX-License-Identifier: MIT
// Fixtures shared by the core's unit tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "nameserver.h"
#include "support/sockets.h"
#include "wire.h"

// Points the debug log at a temporary file for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(int level = 3) {
    smnState().logFile = tmpfile();
    smnState().debugLevel = level;
  }
  ~LogCapture() {
    if (smnState().logFile) fclose(smnState().logFile);
    smnState().logFile = nullptr;
    smnState().debugLevel = 0;
  }
  std::string text() const {
    FILE *f = smnState().logFile;
    fflush(f);
    long end = ftell(f);
    std::string data(static_cast<size_t>(end), '\0');
    rewind(f);
    size_t got = fread(&data[0], 1, data.size(), f);
    data.resize(got);
    fseek(f, 0, SEEK_END);
    return data;
  }
  bool has(const std::string &needle) const { return text().find(needle) != std::string::npos; }
};

using zeltest::SocketPair;

// What the core answered on `pair.sock`, once it has closed that end.
inline wire::Reader replyOf(SocketPair &pair) {
  pair.closeSock();
  wire::Reader r;
  r.bytes = wire::readUntilClosed(pair.peer);
  return r;
}

// Every registry test starts and ends with an empty registry.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { smnResetRegistry(); }
  void TearDown() override { smnResetRegistry(); }
  LogCapture log_;
};

// Runs a handler over an encoded request body, as the dispatcher does.
template <typename Handler>
void runOnBody(const wire::Body &body, Handler handler) {
  memset(smnState().requestBuffer, 0, sizeof smnState().requestBuffer);
  std::string whole = wire::request(0, body);
  memcpy(smnState().requestBuffer, whole.data(), whole.size());
  XDR xdrs;
  xdrmem_create(&xdrs, smnState().requestBuffer, NSP_MAX_REQUEST, XDR_DECODE);
  xdr_setpos(&xdrs, NSP_HEADER_SIZE);
  handler(&xdrs);
  xdr_destroy(&xdrs);
}
