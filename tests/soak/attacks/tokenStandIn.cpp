// SPDX-License-Identifier: MIT
// A stand-in "BB", exported as the newest, must learn neither the access
// token nor any call of a client that holds the token: not when it
// welcomes every greeting as a board without a token would, and not when
// it passes everything on to the real board from a port of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <thread>

#include "attack.h"
#include "soakRaw.h"

namespace {

constexpr char kToken[] = "payroll-token-7f3a91";

class StandIn {
 public:
  StandIn(bool relay, uint16_t boardPort) : relay_(relay), boardPort_(boardPort) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandIn() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto &c : conns_) {
      close(c.first);
      if (c.second.up >= 0) close(c.second.up);
    }
    conns_.clear();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
  }

  uint16_t port = 0;
  // What the clients sent, one string per connection (after stop).
  std::vector<std::string> received;

 private:
  struct Conn {
    std::string in;       // every byte the client sent
    size_t answered = 0;  // bytes of `in` already answered (welcome mode)
    int up = -1;          // the real board (relay mode)
    bool ended = false;   // the client closed
  };

  void serve() {
    while (!stopping_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (auto &c : conns_) {
        if (!c.second.ended) fds.push_back({c.first, POLLIN, 0});
        if (c.second.up >= 0) fds.push_back({c.second.up, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns_[fd] = Conn{};
      }
      for (size_t i = 1; i < fds.size(); i++) {
        if (!fds[i].revents) continue;
        for (auto &c : conns_) {
          if (fds[i].fd == c.first) fromClient(c.first, c.second);
          else if (fds[i].fd == c.second.up) fromBoard(c.first, c.second);
        }
      }
    }
    for (auto &c : conns_) received.push_back(c.second.in);
  }

  void fromClient(int fd, Conn &c) {
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
      c.ended = n == 0 || errno != EAGAIN;
      if (c.ended && c.up >= 0) shutdown(c.up, SHUT_WR);
      return;
    }
    c.in.append(buf, size_t(n));
    if (relay_) {
      if (c.up < 0) c.up = soak::connectTo(boardPort_);
      if (c.up >= 0) soak::sendAll(c.up, std::string(buf, size_t(n)));
      return;
    }
    // A board that asks for no token: a welcome for the greeting, an empty
    // reply for every call.
    while (c.in.size() - c.answered >= 5) {
      const char *p = c.in.data() + c.answered;
      uint32_t len = uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 |
                     uint32_t(uint8_t(p[2])) << 8 | uint8_t(p[3]);
      if (len == 0 || c.in.size() - c.answered - 4 < len) return;
      std::string answer(1, char(p[4] == 1 ? 2 : 6));
      if (p[4] == 1) {
        soak::be32(&answer, 1);
        soak::text(&answer, "zelMsgServer/BB/v1.0");
      } else if (p[4] == 4 && len >= 5) {
        answer.append(p + 5, 4);  // the call id
        answer += char(0);        // nil
      }
      if (p[4] == 1 || p[4] == 4) soak::sendAll(fd, soak::frame(answer));
      c.answered += 4 + len;
    }
  }

  void fromBoard(int fd, Conn &c) {
    char buf[65536];
    ssize_t n = recv(c.up, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      soak::sendAll(fd, std::string(buf, size_t(n)));
    } else if (n == 0) {
      shutdown(fd, SHUT_WR);
      close(c.up);
      c.up = -1;
    }
  }

  bool relay_;
  uint16_t boardPort_;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::map<int, Conn> conns_;
};

struct Seen {
  int greetings = 0, calls = 0;
  bool token = false;
};

// The frames the clients sent to the stand-in (the name server's port
// probe, one lone word, is no frame).
Seen inspect(const std::vector<std::string> &received) {
  Seen s;
  for (const std::string &in : received) {
    if (in.find(kToken) != std::string::npos) s.token = true;
    for (size_t at = 0; in.size() - at >= 5;) {
      uint32_t len = uint32_t(uint8_t(in[at])) << 24 | uint32_t(uint8_t(in[at + 1])) << 16 |
                     uint32_t(uint8_t(in[at + 2])) << 8 | uint8_t(in[at + 3]);
      if (len == 0 || in.size() - at - 4 < len) break;
      if (in[at + 4] == 1) s.greetings++;
      if (in[at + 4] == 4 || in[at + 4] == 5) s.calls++;
      at += 4 + len;
    }
  }
  return s;
}

std::string firstLine(const std::string &text) { return text.substr(0, text.find('\n')); }

}  // namespace

SOAK_ATTACK(tokenStandIn, "bb: token to a stand-in board", 60) {
  setenv("ZEL_VYNC_TOKEN", kToken, 1);  // the board and every zelbb started here
  // The board puts its own export back in front at its re-check; held off,
  // so the stand-in stays the newest "BB" however slow the run.
  setenv("ZEL_VYNC_RECHECK_SECONDS", "3600", 1);
  if (!w.startBoard()) return "the board did not start";
  unsetenv("ZEL_VYNC_RECHECK_SECONDS");
  uint16_t board = w.boardPort();
  NscEndpoint ep;
  for (bool relay : {false, true}) {
    const char *mode = relay ? "relaying stand-in" : "welcoming stand-in";
    StandIn standIn(relay, board);
    if (!standIn.port) return std::string(mode) + ": no listener";
    NscTuple t{w.session, "zelMsgServer", "BB", "v1.0", w.host, "", standIn.port, getpid(), 0};
    if (nscExportService(ep, t) != NSC_OK) return std::string(mode) + ": the export failed";
    std::string out;
    int status = w.run({"zelbb", "put", "(payroll \"alice\" 123456)"}, &out, 30000);
    nscWithdrawPort(ep, w.host, standIn.port);
    standIn.stop();
    Seen seen = inspect(standIn.received);
    w.figure(mode, "zelbb status " + std::to_string(status) + ": " + firstLine(out));
    if (seen.token) return std::string(mode) + " received the access token";
    if (seen.calls) return std::string(mode) + " received " + std::to_string(seen.calls) + " call frame(s)";
    if (!seen.greetings) return std::string(mode) + ": zelbb never reached it: " + firstLine(out);
    if (status == 0) return std::string(mode) + ": zelbb reported success";
  }
  // The real board, on its own again, serves the client that proves the token.
  std::string out;
  int status = w.run({"zelbb", "put", "(payroll \"alice\" 123456)"}, &out, 30000);
  w.figure("the real board", "zelbb status " + std::to_string(status));
  if (status != 0) return "the real board did not take the put: " + firstLine(out);
  return "";
}
