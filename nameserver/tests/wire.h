// Test-side helpers for the name-server wire: a small XDR encoder and
// decoder, blocking socket utilities with bounded waits, and file reading.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

// The whole content of a file ("" when it cannot be read).
inline std::string fileText(const std::string &path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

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

inline bool sendAll(int sock, const std::string &data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(sock, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Everything the peer sends until it closes, or until `timeoutMs` passes
// without data (then `*closed` is false).
inline std::string readUntilClosed(int sock, int timeoutMs = 20000, bool *closed = nullptr) {
  std::string data;
  char chunk[4096];
  for (;;) {
    pollfd watch{sock, POLLIN, 0};
    if (poll(&watch, 1, timeoutMs) <= 0) {
      if (closed) *closed = false;
      return data;
    }
    ssize_t n = read(sock, chunk, sizeof chunk);
    if (n <= 0) {
      if (closed) *closed = true;
      return data;
    }
    data.append(chunk, static_cast<size_t>(n));
  }
}

// A loopback listener on an ephemeral port.
struct Listener {
  int sock = -1;
  uint16_t port = 0;
  Listener() {
    sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(sock, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(sock, 16) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
      return;
    port = ntohs(addr.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (sock >= 0) ::close(sock);
    sock = -1;
  }
  // Accepts one connection (waiting at most `timeoutMs`) and returns all it
  // carried; `*accepted` tells whether anybody connected.
  std::string acceptAndRead(int timeoutMs = 20000, bool *accepted = nullptr) {
    pollfd watch{sock, POLLIN, 0};
    bool got = poll(&watch, 1, timeoutMs) > 0;
    if (accepted) *accepted = got;
    if (!got) return std::string();
    int conn = accept(sock, nullptr, nullptr);
    std::string data = readUntilClosed(conn, timeoutMs);
    ::close(conn);
    return data;
  }
  bool pending() const {
    pollfd watch{sock, POLLIN, 0};
    return poll(&watch, 1, 0) > 0;
  }
};

// A port on which nothing listens: bound once, then released.
inline uint16_t deadPort() {
  Listener gone;
  uint16_t port = gone.port;
  gone.close();
  return port;
}

inline std::string word(uint32_t value) { return Body().i(value).bytes; }

}  // namespace wire
