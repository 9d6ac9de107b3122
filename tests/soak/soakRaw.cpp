// SPDX-License-Identifier: MIT
// Raw sockets and hand-made frames for both servers' wires, shared by the
// fault injector and the attack scenarios.
#include "soakRaw.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/sockets.h"

namespace soak {

// ---- Sockets ----

int connectTo(uint16_t port, bool wait) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  if (rc != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  if (rc != 0 && wait) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, 5000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

void sendAll(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 2000) == 1) continue;
    }
    return;  // the peer dropped us, which is its right
  }
}

void closeWithReset(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// Reads until the peer closes; false when it is still open after ms.
bool awaitClose(int fd, int ms) {
  uint64_t end = nowUs() + uint64_t(ms) * 1000;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    if (n > 0) continue;
    uint64_t now = nowUs();
    if (now >= end) return false;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, int((end - now) / 1000) + 1);
  }
}

// ---- Board frames ----

void be32(std::string *out, uint32_t v) { zeltest::putBe32(out, v); }
void text(std::string *out, const std::string &s) {
  be32(out, uint32_t(s.size()));
  out->append(s);
}
std::string frame(const std::string &payload) {
  std::string f;
  be32(&f, uint32_t(payload.size()));
  return f + payload;
}
std::string hello(const std::string &host) {
  std::string p(1, char(1));
  p += std::string("\0\1", 2);
  text(&p, "soak");
  text(&p, "soakfault");
  text(&p, host);
  be32(&p, uint32_t(getpid()));
  text(&p, "");
  return frame(p);
}
std::string callFrame(uint32_t id, const std::string &proc, const std::string &value) {
  std::string p(1, char(4));
  be32(&p, id);
  text(&p, proc);
  return frame(p + value);
}
std::string vInt(int v) {
  std::string s(1, char(4));
  be32(&s, uint32_t(v));
  return s;
}
std::string vSym(const std::string &name) {
  std::string s(1, char(2));
  text(&s, name);
  return s;
}
std::string vList(const std::vector<std::string> &items) {
  std::string s(1, char(1));
  be32(&s, uint32_t(items.size()));
  for (const auto &i : items) s += i;
  return s + std::string(1, char(0));
}
// depth lists inside each other around one integer.
std::string vDeep(int depth) {
  std::string s;
  for (int i = 0; i < depth; i++) {
    s += char(1);
    be32(&s, 1);
  }
  s += vInt(7);
  for (int i = 0; i < depth; i++) s += char(0);
  return s;
}

// What the board did with a call: 'R' reply, 'X' error reply, 'E' closed,
// 'T' nothing within ms. Greeting frames are skipped.
char awaitAnswer(int fd, int ms) {
  uint64_t end = nowUs() + uint64_t(ms) * 1000;
  std::string in;
  char buf[4096];
  for (;;) {
    while (in.size() >= 5) {
      uint32_t len = uint32_t(uint8_t(in[0])) << 24 | uint32_t(uint8_t(in[1])) << 16 |
                     uint32_t(uint8_t(in[2])) << 8 | uint8_t(in[3]);
      if (in.size() < 4 + size_t(len)) break;
      uint8_t kind = uint8_t(in[4]);
      if (kind == 6) return 'R';
      if (kind == 7) return 'X';
      in.erase(0, 4 + size_t(len));
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      in.append(buf, size_t(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return 'E';
    uint64_t now = nowUs();
    if (now >= end) return 'T';
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, int((end - now) / 1000) + 1);
  }
}

std::string randomBytes(Rng &rng, size_t n) {
  std::string s(n, '\0');
  for (auto &c : s) c = char(rng.next());
  return s;
}

// Name-server request header: code, then body length (XDR words).
std::string nsHeader(uint32_t code, int32_t length) {
  std::string h;
  be32(&h, code);
  be32(&h, uint32_t(length));
  return h;
}

}  // namespace soak
