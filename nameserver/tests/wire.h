// SPDX-License-Identifier: MIT
// Test-side helpers for the name-server wire: a small XDR encoder and
// decoder over the shared loopback socket helpers.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include "support/sockets.h"
#include "support/tempDir.h"

using zeltest::fileText;

namespace wire {

// Appends XDR items.
struct Body {
  std::string bytes;
  Body &i(uint32_t value) {
    uint32_t be = htonl(value);
    bytes.append(reinterpret_cast<const char *>(&be), 4);
    return *this;
  }
  Body &s(const std::string &text) {
    i(static_cast<uint32_t>(text.size()));
    bytes += text;
    bytes.append((4 - text.size() % 4) % 4, '\0');
    return *this;
  }
};

// Header (type, declared length) followed by the body.
inline std::string request(uint16_t type, const Body &body = Body()) {
  Body header;
  header.i(type).i(static_cast<uint32_t>(body.bytes.size()));
  return header.bytes + body.bytes;
}

// Reads XDR items from a received reply; reading past the end gives a
// failed flag instead of garbage.
struct Reader {
  std::string bytes;
  size_t pos = 0;
  bool failed = false;
  uint32_t i() {
    if (pos + 4 > bytes.size()) {
      failed = true;
      return 0;
    }
    uint32_t be;
    bytes.copy(reinterpret_cast<char *>(&be), 4, pos);
    pos += 4;
    return ntohl(be);
  }
  std::string s() {
    uint32_t len = i();
    if (failed || pos + len > bytes.size()) {
      failed = true;
      return std::string();
    }
    std::string text = bytes.substr(pos, len);
    pos += len + (4 - len % 4) % 4;
    return text;
  }
  bool atEnd() const { return pos == bytes.size(); }
};

using zeltest::deadPort;
using zeltest::Listener;
using zeltest::readUntilClosed;
using zeltest::sendAll;

inline std::string word(uint32_t value) { return Body().i(value).bytes; }

}  // namespace wire
