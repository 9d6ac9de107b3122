// SPDX-License-Identifier: MIT
// Fault injector: raw connections to both servers that misbehave.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "nsclientpp.h"
#include "soak.h"
#include "soakRaw.h"
#include "support/sockets.h"

namespace soak {

void FaultCounts::bump(const std::string &kind, bool isMalformed) {
  if (isMalformed) malformed++;
  for (auto &entry : byKind)
    if (entry.first == kind) {
      entry.second++;
      return;
    }
  byKind.emplace_back(kind, 1);
}

namespace {

constexpr int kReadLimitMs = 11000;  // the name server's 10 s, whole seconds rounded up
constexpr int kBurst = 300;

// Codes that change server-wide state (debug log, dump file, shutdown)
// are left out: they are not faults.
const uint32_t kNsCodes[] = {NSP_REQ_IOTEST,         NSP_REQ_SERVER_EXIT, NSP_REQ_LOOKUP,
                             NSP_REQ_LOOKUP_CHECK,   NSP_REQ_EXPORT,      NSP_REQ_UNEXPORT,
                             NSP_REQ_LIST_TUPLES,    NSP_REQ_VERSION,     NSP_REQ_NOTIFY,
                             NSP_REQ_LIST_INTERESTS, NSP_REQ_LOOKUP_ADDR, NSP_REQ_LOOKUP_CHECK_ADDR,
                             NSP_REQ_EXPORT_ADDR,    NSP_REQ_NOTIFY_ADDR};

struct Held {
  int fd;
  uint64_t until;
  bool nameServer;
};

class Injector {
 public:
  Injector(const FaultTargets &t, uint64_t seed, FaultCounts *c) : t_(t), rng_(seed ^ 0xfa017), c_(c) {}

  void step() {
    releaseHeld();
    using Fault = void (Injector::*)();
    static const Fault kFaults[] = {
        &Injector::nsRandom,     &Injector::nsTruncated,    &Injector::nsOversized, &Injector::nsGarbage,
        &Injector::nsHalfClose,  &Injector::nsReset,        &Injector::nsSilent,    &Injector::nsBurst,
        &Injector::nsDeadPort,   &Injector::nsDeafInterest, &Injector::msRandom,    &Injector::msOversized,
        &Injector::msTruncated,  &Injector::msDeep,         &Injector::msBadValue,  &Injector::msWrongArgs,
        &Injector::msHalfClose,  &Injector::msReset,        &Injector::msSilent,    &Injector::msBurst,
        &Injector::msUnreadReply};
    constexpr uint32_t n = sizeof kFaults / sizeof kFaults[0];
    uint32_t pick = rng_.below(n);
    // Bursts are heavy; keep them rarer than the single-connection faults.
    if ((kFaults[pick] == &Injector::nsBurst || kFaults[pick] == &Injector::msBurst) && !rng_.chance(10))
      pick = 0;
    (this->*kFaults[pick])();
  }

  void finish() {
    for (Held &h : held_) close(h.fd);
    held_.clear();
  }

  std::vector<std::string> violations;

 private:
  void violation(const std::string &what) {
    if (violations.size() < 50) violations.push_back(what);
  }

  // Closes silent connections whose time is up; the name server must have
  // given up on its own by then.
  void releaseHeld() {
    uint64_t now = nowUs();
    for (size_t i = 0; i < held_.size();) {
      if (held_[i].until > now) {
        i++;
        continue;
      }
      if (held_[i].nameServer) {
        if (!awaitClose(held_[i].fd, 0))
          violation("name server kept a silent connection past its read limit");
        nsSilentOpen_ = false;
        nextNsSilent_ = now + 5000000 + rng_.below(10000000);
      }
      close(held_[i].fd);
      held_.erase(held_.begin() + long(i));
    }
  }

  void oneShot(const char *kind, bool malformed, uint16_t port, const std::string &bytes,
               bool reset = false) {
    int fd = connectTo(port);
    if (fd < 0) return;
    sendAll(fd, bytes);
    if (reset) closeWithReset(fd);
    else close(fd);
    c_->bump(kind, malformed);
  }

  void nsRandom() {
    std::string b = randomBytes(rng_, 1 + rng_.below(6000));
    // No valid request code: the server keeps only the low 16 bits of the
    // first word (bytes 2 and 3), so bit 15 is set there. A high bit in
    // byte 0 alone let one such request in 65536 be the die request (99).
    b[0] = char(0x80 | uint8_t(b[0]));
    if (b.size() > 2) b[2] = char(0x80 | uint8_t(b[2]));
    oneShot("ns: random bytes", true, t_.nsPort, b);
  }
  void nsTruncated() {
    std::string b = nsHeader(NSP_REQ_EXPORT, 200) + randomBytes(rng_, rng_.below(200));
    oneShot("ns: truncated request", true, t_.nsPort, b.substr(0, 8 + rng_.below(uint32_t(b.size() - 7))));
  }
  void nsOversized() {
    static const int32_t kLengths[] = {4089, 5000, 1 << 20, 0x7fffffff, -1, -0x7fffffff};
    int32_t len = kLengths[rng_.below(6)];
    uint32_t code = kNsCodes[rng_.below(sizeof kNsCodes / 4)];
    int fd = connectTo(t_.nsPort);
    if (fd < 0) return;
    sendAll(fd, nsHeader(code, len) + randomBytes(rng_, rng_.below(4200)));
    // It must hang up (or answer) without waiting for bytes that never come.
    if (len > 4088 && !awaitClose(fd, kReadLimitMs + 5000))
      violation("name server waited on an oversized length");
    close(fd);
    c_->bump("ns: oversized or negative length", true);
  }
  void nsGarbage() {
    uint32_t code = kNsCodes[rng_.below(sizeof kNsCodes / 4)];
    std::string body = randomBytes(rng_, rng_.below(400));
    oneShot("ns: garbage body", true, t_.nsPort, nsHeader(code, int32_t(body.size())) + body);
  }
  void nsHalfClose() {
    int fd = connectTo(t_.nsPort);
    if (fd < 0) return;
    sendAll(fd, nsHeader(NSP_REQ_VERSION, 0).substr(0, rng_.below(8)));
    shutdown(fd, SHUT_WR);
    if (!awaitClose(fd, kReadLimitMs + 5000)) violation("name server held a half-closed connection");
    close(fd);
    c_->bump("ns: half-close", false);
  }
  void nsReset() {
    oneShot("ns: reset", false, t_.nsPort, nsHeader(NSP_REQ_EXPORT, 100).substr(0, rng_.below(9)), true);
  }
  void nsSilent() {
    if (nsSilentOpen_ || nowUs() < nextNsSilent_) return nsRandom();
    int fd = connectTo(t_.nsPort);
    if (fd < 0) return;
    if (rng_.chance(50)) sendAll(fd, nsHeader(NSP_REQ_EXPORT, 300));  // a header, then nothing
    held_.push_back({fd, nowUs() + uint64_t(kReadLimitMs + 15000) * 1000, true});
    nsSilentOpen_ = true;
    c_->bump("ns: silent connection", false);
  }
  void burst(const char *kind, uint16_t port, const std::string &first) {
    std::vector<int> fds;
    for (int i = 0; i < kBurst; i++) {
      int fd = connectTo(port, false);
      if (fd >= 0) fds.push_back(fd);
    }
    std::vector<pollfd> ps;
    for (int fd : fds) ps.push_back({fd, POLLOUT, 0});
    poll(ps.data(), ps.size(), 1000);
    for (size_t i = 0; i < fds.size(); i++) {
      if (!first.empty() && (ps[i].revents & POLLOUT))
        send(fds[i], first.data(), first.size(), MSG_NOSIGNAL);
      if (i % 2) closeWithReset(fds[i]);
      else close(fds[i]);
    }
    c_->bump(kind, false);
  }
  void nsBurst() { burst("ns: burst of connections", t_.nsPort, ""); }

  // A port bound but not listening: connects to it are refused, and nobody
  // else can take it while the check runs (a port closed and given up could
  // be bound again by another client).
  using DeadPort = zeltest::ClosedPort;

  NscTuple faultRecord(const char *name, const char *version, uint16_t port) {
    NscTuple t;
    t.ssn = "soak";
    t.tln = "soakfault";
    t.svn = std::string(name) + std::to_string(serial_++);
    t.svv = version;
    t.svh = t_.hostName;
    t.port = port;
    t.pid = 1;
    return t;
  }
  static NscEndpoint patientEndpoint() {
    NscEndpoint ep;
    ep.timeoutMs = 60000;  // the name server may be held by a silent peer
    return ep;
  }

  // A service whose port died: a checked lookup must not hand it out.
  void nsDeadPort() {
    NscEndpoint ep = patientEndpoint();
    DeadPort dead;
    NscTuple s = faultRecord("soak-dead-", "1.0", dead.port);
    if (!s.port || nscExportService(ep, s) != NSC_OK) return;
    NscTuple got;
    int rc = nscFindService(ep, NscQuery{s.ssn, s.tln, s.svn, ".*"}, NSC_LOOKUP_CHECK_PORT, &got);
    if (rc == NSC_OK && got.port == s.port)
      violation("checked lookup returned a service whose port is dead");
    c_->bump("ns: service on a dead port", false);
  }
  // An interest whose holder never listens, then a service that matches it.
  void nsDeafInterest() {
    NscEndpoint ep = patientEndpoint();
    DeadPort deaf, dead;
    NscTuple i = faultRecord("soak-deaf-", ".*", deaf.port);
    i.protocol = 9;
    if (!i.port || nscRequestNotify(ep, i) != NSC_OK) return;
    NscTuple s = i;
    s.svv = "2.0";
    s.port = dead.port;
    nscExportService(ep, s);
    c_->bump("ns: interest of a deaf holder", false);
  }

  void msRandom() {
    std::string b = randomBytes(rng_, 1 + rng_.below(3000));
    bool greeted = rng_.chance(50);
    oneShot("bb: random bytes", true, t_.msPort, greeted ? hello(t_.hostName) + b : b, rng_.chance(50));
  }
  void msOversized() {
    static const uint32_t kLengths[] = {0xffffffffu, 0x80000000u, (16u << 20) + 1, 1u << 20};
    bool greeted = rng_.chance(50);
    uint32_t len = kLengths[rng_.below(greeted ? 3 : 4)];  // 1 MiB is too big only for a greeting
    int fd = connectTo(t_.msPort);
    if (fd < 0) return;
    std::string b = greeted ? hello(t_.hostName) : "";
    be32(&b, len);
    sendAll(fd, b + randomBytes(rng_, 64));
    if (!awaitClose(fd, 5000)) violation("board kept a connection after an oversized length");
    close(fd);
    c_->bump("bb: oversized length", true);
  }
  void msTruncated() {
    std::string f = callFrame(1, "put", vList({vList({vSym("soak"), vSym("junk"), vInt(1), vInt(2)})}));
    std::string b = hello(t_.hostName) + f.substr(0, 1 + rng_.below(uint32_t(f.size() - 1)));
    oneShot("bb: truncated frame", true, t_.msPort, b, rng_.chance(50));
  }
  // Nesting past the limit is refused; within it, the call is answered.
  void msDeep() {
    bool tooDeep = rng_.chance(50);
    int depth = tooDeep ? 257 + int(rng_.below(100000)) : 1 + int(rng_.below(200));
    int fd = connectTo(t_.msPort);
    if (fd < 0) return;
    std::string query = vList({vSym("soak"), vDeep(depth)});
    sendAll(fd, hello(t_.hostName) + callFrame(9, "read", vList({query})));
    char a = awaitAnswer(fd, 10000);
    if (tooDeep && a != 'E' && a != 'X') violation("board took a list nested too deep");
    if (!tooDeep && a != 'R')
      violation("board did not answer a read nested " + std::to_string(depth) + " deep");
    close(fd);
    c_->bump("bb: deep nesting", true);
  }
  void msBadValue() {
    static const std::string kBodies[] = {
        std::string("\x01\x00\x00\x00\x00", 5),      // list of no elements
        std::string("\x01\x7f\xff\xff\xff\x04", 6),  // list longer than the frame
        std::string("\x09\x00\x00\x00\x01", 5),      // unknown tag
        std::string("\x07\x00\x10\x00\x00"
                    "abc",
                    8),                  // text running past the frame
        std::string("\x03\x00\x00", 3),  // truncated float
    };
    oneShot("bb: bad value encoding", true, t_.msPort,
            hello(t_.hostName) + callFrame(3, "read", kBodies[rng_.below(5)]), rng_.chance(50));
  }
  // Calls the board must answer with an error, keeping the connection.
  void msWrongArgs() {
    std::string pattern = vList({vSym("soak"), vSym("junk"), vInt(1), vInt(2)});
    const std::string cases[] = {
        callFrame(4, "noSuchProcedure", vList({pattern})),
        callFrame(4, "put", vList({vInt(5)})),
        callFrame(4, "put", std::string(1, char(0))),
        callFrame(4, "get", vList({pattern, pattern, pattern})),
        callFrame(4, "dput", vList({pattern, pattern})),
    };
    int fd = connectTo(t_.msPort);
    if (fd < 0) return;
    sendAll(fd, hello(t_.hostName) + cases[rng_.below(5)]);
    char a = awaitAnswer(fd, 10000);
    if (a != 'X') violation(std::string("board answered a call with wrong arguments with '") + a + "'");
    close(fd);
    c_->bump("bb: wrong arguments", true);
  }
  void msHalfClose() {
    int fd = connectTo(t_.msPort);
    if (fd < 0) return;
    std::string b = hello(t_.hostName) + callFrame(2, "read", vList({vList({vSym("soak")})}));
    sendAll(fd, b.substr(0, rng_.below(uint32_t(b.size()))));
    shutdown(fd, SHUT_WR);
    if (!awaitClose(fd, 10000)) violation("board held a half-closed connection");
    close(fd);
    c_->bump("bb: half-close", false);
  }
  void msReset() {
    std::string b = hello(t_.hostName) +
                    callFrame(2, "getAll", vList({vList({vSym("soak"), vSym("junk")})}));
    oneShot("bb: reset", false, t_.msPort, b.substr(0, rng_.below(uint32_t(b.size()))), true);
  }
  void msSilent() {
    if (held_.size() >= 40) return msRandom();
    int fd = connectTo(t_.msPort);
    if (fd < 0) return;
    if (rng_.chance(50)) sendAll(fd, hello(t_.hostName));
    held_.push_back({fd, nowUs() + 1000000 + rng_.below(30000000), false});
    c_->bump("bb: silent connection", false);
  }
  void msBurst() { burst("bb: burst of connections", t_.msPort, hello(t_.hostName)); }
  // A call whose caller is gone before the reply is written.
  void msUnreadReply() {
    std::string q = vList({vList({vSym("soak"), vSym("put"), vSym("?w"), vSym("?n")})});
    oneShot("bb: caller gone before the reply", false, t_.msPort,
            hello(t_.hostName) + callFrame(5, "readAll", q), rng_.chance(50));
  }

  FaultTargets t_;
  Rng rng_;
  FaultCounts *c_;
  std::deque<Held> held_;
  bool nsSilentOpen_ = false;
  uint64_t nextNsSilent_ = 0;
  int serial_ = 0;
};

}  // namespace

void runFaults(const FaultTargets &targets, uint64_t seed, const std::atomic<bool> *stop,
               FaultCounts *counts) {
  Injector in(targets, seed, counts);
  while (!*stop) {
    in.step();
    // Paced, so the clients' own traffic stays the larger share.
    pollfd none{-1, 0, 0};
    poll(&none, 1, 5);
  }
  in.finish();
  counts->violations = in.violations;
}

}  // namespace soak
