// SPDX-License-Identifier: MIT
// nsclient against an in-process fake name server on an ephemeral port:
// the exact request bytes, reply decoding (good, short, malformed,
// oversized), time limits, refused connections and the notification wait.
#include "nsclientpp.h"
#include "nscwire.h"
#include "support/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// XDR helpers for writing expected bytes and canned replies by hand.
void word(Bytes &b, uint32_t v) { zeltest::putBe32(&b, v); }
void str(Bytes &b, const std::string &s) {
  word(b, uint32_t(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  while (b.size() % 4) b.push_back(0);
}
Bytes message(uint32_t type, const Bytes &body) {
  Bytes m;
  word(m, type);
  word(m, uint32_t(body.size()));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

bool readFull(int fd, uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

// Serves one connection: reads one framed request, writes `reply`, and
// closes, or with `hang` holds the connection open until destroyed.
class FakeServer {
 public:
  explicit FakeServer(Bytes reply, bool hang = false) : reply_(std::move(reply)), hang_(hang) {
    EXPECT_EQ(pipe(release_), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    close(release_[1]);
    thread_.join();
    close(release_[0]);
  }
  NscEndpoint endpoint(int timeoutMs = 5000) const {
    NscEndpoint ep;
    ep.port = listener_.port;
    ep.timeoutMs = timeoutMs;
    return ep;
  }
  // The request as received: waits until the server has read it (the
  // client's return says so only through the socket).
  const Bytes &request() {
    std::unique_lock<std::mutex> lock(mutex_);
    read_.wait(lock, [this] { return requestRead_; });
    return request_;
  }

 private:
  void serve() {
    int c = accept(listener_.sock, nullptr, nullptr);
    if (c < 0) return markRead();
    uint8_t header[8];
    if (readFull(c, header, 8)) {
      uint32_t len = uint32_t(header[4]) << 24 | header[5] << 16 | header[6] << 8 | header[7];
      std::lock_guard<std::mutex> lock(mutex_);
      request_.assign(header, header + 8);
      if (len <= 4088) {
        request_.resize(8 + len);
        readFull(c, request_.data() + 8, len);
      }
    }
    markRead();
    if (!reply_.empty()) {
      EXPECT_EQ(write(c, reply_.data(), reply_.size()), ssize_t(reply_.size()));
    }
    if (hang_) {
      char x;
      EXPECT_EQ(read(release_[0], &x, 1), 0);
    }
    close(c);
  }

  void markRead() {
    std::lock_guard<std::mutex> lock(mutex_);
    requestRead_ = true;
    read_.notify_all();
  }

  Bytes reply_;
  bool hang_;
  std::mutex mutex_;
  std::condition_variable read_;
  bool requestRead_ = false;
  zeltest::Listener listener_{8};
  int release_[2] = {-1, -1};
  Bytes request_;
  std::thread thread_;
};

NscTuple sampleTuple() {
  NscTuple t;
  t.ssn = "work";
  t.tln = "zelEd";
  t.svn = "edit";
  t.svv = "1.2";
  t.svh = "hostA";
  t.port = 4000;
  t.pid = 77;
  t.protocol = 9;
  return t;
}

NscQuery sampleQuery() { return NscQuery{"work", "zelEd", "edit", "^1\\."}; }

TEST(NsClientRequest, ExactBytes) {
  NscTuple withAddr = sampleTuple();
  withAddr.hostAddr = "10.0.0.7";
  withAddr.pid = -2;
  withAddr.protocol = 0xFFFF;
  const Bytes exportPlain = {0, 0, 0,    25,   0,   0,   0,   60,                  // header
                             0, 0, 0,    4,    'w', 'o', 'r', 'k',                 // ssn: no padding
                             0, 0, 0,    5,    'z', 'e', 'l', 'E', 'd', 0, 0, 0,   // tln: 3 pad bytes
                             0, 0, 0,    4,    'e', 'd', 'i', 't',                 // svn
                             0, 0, 0,    3,    '1', '.', '2', 0,                   // svv
                             0, 0, 0,    5,    'h', 'o', 's', 't', 'A', 0, 0, 0,   // svh
                             0, 0, 0x0F, 0xA0, 0,   0,   0,   77,  0,   0, 0, 9};  // port pid protocol
  Bytes exportAddr(exportPlain.begin(), exportPlain.end() - 12);
  exportAddr[3] = 40;
  exportAddr[7] = 60 + 12;
  str(exportAddr, "10.0.0.7");
  for (uint32_t w : {4000u, 0xFFFFFFFEu, 0xFFFFu}) word(exportAddr, w);
  const Bytes unexport = {0, 0, 0, 27, 0, 0, 0, 12, 0, 0, 0, 1, 'h', 0, 0, 0, 0, 0, 0xFF, 0xFF};
  const Bytes ioTest = {0, 0, 0, 3, 0, 0, 0, 8, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes debug = {0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 200};
  const Bytes die = {0, 0, 0, 99, 0, 0, 0, 0};

  struct Case {
    const char *name;
    std::function<int(const NscEndpoint &)> call;
    Bytes expected;
  };
  std::vector<int32_t> echo;
  const Case cases[] = {
      {"export", [](auto &ep) { return nscExportService(ep, sampleTuple()); }, exportPlain},
      {"export with address", [&](auto &ep) { return nscExportService(ep, withAddr); }, exportAddr},
      {"unexport", [](auto &ep) { return nscWithdrawPort(ep, "h", 65535); }, unexport},
      {"debug", [](auto &ep) { return nscServerDebug(ep, 200); }, debug},
      {"die", [](auto &ep) { return nscStopServer(ep); }, die},
  };
  for (const Case &c : cases) {
    FakeServer fake({});
    EXPECT_EQ(c.call(fake.endpoint()), NSC_OK) << c.name;
    EXPECT_EQ(fake.request(), c.expected) << c.name;
  }
  FakeServer fake(Bytes(8, 0));
  EXPECT_EQ(nscServerEcho(fake.endpoint(), {1, -1}, &echo), NSC_SHORT_REPLY);  // echo missing
  EXPECT_EQ(fake.request(), ioTest);
}

// Which code each call sends; the bodies follow the same writer.
TEST(NsClientRequest, Codes) {
  NscTuple interest = sampleTuple();
  NscTuple interestAddr = interest;
  interestAddr.hostAddr = "127.0.0.1";
  std::string version;
  std::vector<NscTuple> list;
  NscTuple found;
  std::vector<int32_t> echo;
  struct Case {
    std::function<int(const NscEndpoint &)> call;
    uint8_t code;
  };
  const Case cases[] = {
      {[&](auto &ep) { return nscRequestNotify(ep, interest); }, 34},
      {[&](auto &ep) { return nscRequestNotify(ep, interestAddr); }, 41},
      {[](auto &ep) { return nscWithdrawProcess(ep, "h", 7); }, 15},
      {[&](auto &ep) { return nscFindService(ep, sampleQuery(), 0, &found); }, 22},
      {[&](auto &ep) { return nscFindService(ep, sampleQuery(), NSC_LOOKUP_CHECK_PORT, &found); }, 24},
      {[&](auto &ep) { return nscFindService(ep, sampleQuery(), NSC_LOOKUP_ADDR, &found); }, 38},
      {[&](auto &ep) {
         return nscFindService(ep, sampleQuery(), NSC_LOOKUP_ADDR | NSC_LOOKUP_CHECK_PORT, &found);
       },
       39},
      {[&](auto &ep) { return nscListServices(ep, &list); }, 30},
      {[&](auto &ep) { return nscListNotifyRequests(ep, &list); }, 35},
      {[&](auto &ep) { return nscServerVersion(ep, &version); }, 32},
      {[](auto &ep) { return nscServerInfo(ep, "/tmp/dump"); }, 2},
  };
  for (const Case &c : cases) {
    FakeServer fake({});
    c.call(fake.endpoint());
    ASSERT_GE(fake.request().size(), 8u);
    EXPECT_EQ(Bytes(fake.request().begin(), fake.request().begin() + 4), (Bytes{0, 0, 0, c.code}));
  }
}

TEST(NsClientRequest, ArgumentsCheckedBeforeConnecting) {
  zeltest::ClosedPort refusing;
  NscEndpoint ep;
  ep.port = refusing.port;
  NscTuple big = sampleTuple();
  // 8 header + 12 ints + the other four strings (4+8+8+4) + this one = 4096.
  big.svh.assign(4096 - 8 - 12 - 8 - 12 - 8 - 8 - 4, 'x');
  NscTuple nul = sampleTuple();
  nul.svn = std::string("ed\0it", 5);
  NscEndpoint noTime = ep;
  noTime.timeoutMs = 0;
  std::vector<int32_t> echo;
  struct Case {
    const char *name;
    std::function<int()> call;
    int status;
  };
  NscTuple bigger = big;
  bigger.svh += 'x';
  const Case cases[] = {
      {"exactly 4096 bytes", [&] { return nscExportService(ep, big); }, NSC_REFUSED},
      {"4097 bytes", [&] { return nscExportService(ep, bigger); }, NSC_TOO_LARGE},
      {"NUL in a name", [&] { return nscRequestNotify(ep, nul); }, NSC_BAD_ARGUMENT},
      {"debug level 256", [&] { return nscServerDebug(ep, 256); }, NSC_BAD_ARGUMENT},
      {"debug level -1", [&] { return nscServerDebug(ep, -1); }, NSC_BAD_ARGUMENT},
      {"info path 256 bytes", [&] { return nscServerInfo(ep, std::string(256, 'p')); }, NSC_BAD_ARGUMENT},
      {"empty info path", [&] { return nscServerInfo(ep, ""); }, NSC_BAD_ARGUMENT},
      {"1023 words", [&] { return nscServerEcho(ep, std::vector<int32_t>(1023), &echo); }, NSC_TOO_LARGE},
      {"1022 words", [&] { return nscServerEcho(ep, std::vector<int32_t>(1022), &echo); }, NSC_REFUSED},
      {"unknown lookup flag", [&] { return nscFindService(ep, sampleQuery(), 4, nullptr); },
       NSC_BAD_ARGUMENT},
      {"null output", [&] { return nscServerVersion(ep, nullptr); }, NSC_BAD_ARGUMENT},
      {"no time limit", [&] { return nscStopServer(noTime); }, NSC_BAD_ARGUMENT},
      {"empty host",
       [&] {
         NscEndpoint e = ep;
         e.host = "";
         return nscStopServer(e);
       },
       NSC_BAD_ARGUMENT},
  };
  for (const Case &c : cases) EXPECT_EQ(c.call(), c.status) << c.name;
}

Bytes lookupBody(const std::string &svv, const std::string &svh, const char *addr, uint32_t port,
                 uint32_t pid, uint32_t protocol) {
  Bytes b;
  str(b, svv);
  str(b, svh);
  if (addr) str(b, addr);
  for (uint32_t w : {port, pid, protocol}) word(b, w);
  return b;
}

TEST(NsClientReply, Lookup) {
  const Bytes found = lookupBody("1.2", "hostA", nullptr, 4000, 0xFFFFFFFF, 65535);
  const Bytes foundAddr = lookupBody("1.2", "hostA", "10.1.2.3", 4000, 5, 6);
  const Bytes miss = lookupBody("smanNotFound", "smanNotFound", nullptr, 0, 0, 0);
  Bytes trailing = found;
  word(trailing, 0);
  Bytes cutBody = message(23, found);
  cutBody.pop_back();
  Bytes longString;
  word(longString, 1000);  // string length beyond the body
  str(longString, "x");
  struct Case {
    const char *name;
    Bytes reply;
    unsigned flags;
    int status;
  };
  const Case cases[] = {
      {"found", message(23, found), 0, NSC_OK},
      {"found with address", message(23, foundAddr), NSC_LOOKUP_ADDR, NSC_OK},
      {"not found", message(23, miss), 0, NSC_NOT_FOUND},
      {"type word with high bits", message(0x10017, found), 0, NSC_OK},
      {"wrong type", message(31, found), 0, NSC_BAD_REPLY},
      {"address expected but absent", message(23, found), NSC_LOOKUP_ADDR, NSC_BAD_REPLY},
      {"trailing bytes", message(23, trailing), 0, NSC_BAD_REPLY},
      {"string past the body", message(23, longString), 0, NSC_BAD_REPLY},
      {"port above 16 bits", message(23, lookupBody("1", "h", nullptr, 65536, 1, 1)), 0, NSC_BAD_REPLY},
      {"header cut short", Bytes{0, 0, 0}, 0, NSC_SHORT_REPLY},
      {"body cut short", cutBody, 0, NSC_SHORT_REPLY},
      {"no reply at all", Bytes{}, 0, NSC_SHORT_REPLY},
      {"huge declared body", Bytes{0, 0, 0, 23, 0x7F, 0xFF, 0xFF, 0xFF}, 0, NSC_BAD_REPLY},
  };
  for (const Case &c : cases) {
    FakeServer fake(c.reply);
    NscTuple out;
    EXPECT_EQ(nscFindService(fake.endpoint(), sampleQuery(), c.flags, &out), c.status) << c.name;
    if (c.status != NSC_OK) continue;
    EXPECT_EQ(out.ssn, "work") << c.name;
    EXPECT_EQ(out.svv, "1.2") << c.name;
    EXPECT_EQ(out.svh, "hostA") << c.name;
    EXPECT_EQ(out.port, 4000) << c.name;
    EXPECT_EQ(out.hostAddr, c.flags & NSC_LOOKUP_ADDR ? "10.1.2.3" : "") << c.name;
  }
  FakeServer fake(message(23, found));
  NscTuple out;
  ASSERT_EQ(nscFindService(fake.endpoint(), sampleQuery(), 0, &out), NSC_OK);
  EXPECT_EQ(out.pid, -1);
  EXPECT_EQ(out.protocol, 65535);
}

Bytes tupleBytes(const NscTuple &t) {
  Bytes b;
  for (const std::string *s : {&t.ssn, &t.tln, &t.svn, &t.svv, &t.svh}) str(b, *s);
  for (uint32_t w : {uint32_t(t.port), uint32_t(t.pid), uint32_t(t.protocol)}) word(b, w);
  return b;
}

TEST(NsClientReply, Lists) {
  NscTuple second = sampleTuple();
  second.svn = "";
  second.pid = 3;
  Bytes two;
  word(two, 2);
  for (const NscTuple &t : {sampleTuple(), second}) {
    Bytes tb = tupleBytes(t);
    two.insert(two.end(), tb.begin(), tb.end());
  }
  Bytes overCount = two;
  overCount[3] = 3;
  Bytes hugeCount = two;
  hugeCount[0] = 0x7F;
  Bytes cut(two.begin(), two.end() - 4);
  struct Case {
    const char *name;
    Bytes reply;
    bool interests;
    int status;
  };
  const Case cases[] = {
      {"two tuples", message(31, two), false, NSC_OK},
      {"two interests", message(36, two), true, NSC_OK},
      {"empty", message(31, Bytes{0, 0, 0, 0}), false, NSC_OK},
      {"interest type for tuples", message(36, two), false, NSC_BAD_REPLY},
      {"count above the records", message(31, overCount), false, NSC_BAD_REPLY},
      {"count far above the body", message(31, hugeCount), false, NSC_BAD_REPLY},
      {"record cut in the middle", message(31, cut), false, NSC_BAD_REPLY},
      {"empty body", message(31, {}), false, NSC_BAD_REPLY},
  };
  for (const Case &c : cases) {
    FakeServer fake(c.reply);
    std::vector<NscTuple> out;
    int rc = c.interests ? nscListNotifyRequests(fake.endpoint(), &out)
                         : nscListServices(fake.endpoint(), &out);
    EXPECT_EQ(rc, c.status) << c.name;
    if (rc == NSC_OK && out.size() == 2) {
      EXPECT_EQ(out[0].tln, "zelEd");
      EXPECT_EQ(out[1].svn, "");
      EXPECT_EQ(out[1].pid, 3);
      EXPECT_EQ(out[1].svh, "hostA");
    }
  }
}

TEST(NsClientReply, VersionEchoAndNoReplyRequests) {
  Bytes ver;
  str(ver, "@(#) name server 1");
  {
    FakeServer fake(message(23, ver));
    std::string out;
    EXPECT_EQ(nscServerVersion(fake.endpoint(), &out), NSC_OK);
    EXPECT_EQ(out, "@(#) name server 1");
  }
  {
    Bytes echo(8, 0);
    for (uint32_t w : {3u, 2u, 1u}) word(echo, w);
    FakeServer fake(echo);
    std::vector<int32_t> out;
    EXPECT_EQ(nscServerEcho(fake.endpoint(), {1, 2, 3}, &out), NSC_OK);
    EXPECT_EQ(out, (std::vector<int32_t>{3, 2, 1}));
  }
  {
    FakeServer fake(message(3, Bytes(12, 0)));  // header words must be zero
    std::vector<int32_t> out;
    EXPECT_EQ(nscServerEcho(fake.endpoint(), {1, 2, 3}, &out), NSC_BAD_REPLY);
  }
  {
    FakeServer fake(Bytes{1});  // a request without reply got an answer
    EXPECT_EQ(nscExportService(fake.endpoint(), sampleTuple()), NSC_BAD_REPLY);
  }
}

TEST(NsClientConnection, TimeoutsAndRefusal) {
  {
    FakeServer fake({}, true);
    NscTuple out;
    EXPECT_EQ(nscFindService(fake.endpoint(50), sampleQuery(), 0, &out), NSC_TIMED_OUT);
  }
  {
    FakeServer fake({0, 0, 0, 23}, true);  // half a header, then silence
    std::string out;
    EXPECT_EQ(nscServerVersion(fake.endpoint(50), &out), NSC_TIMED_OUT);
  }
  {
    FakeServer fake({}, true);  // never closes: the export is not confirmed
    EXPECT_EQ(nscExportService(fake.endpoint(50), sampleTuple()), NSC_TIMED_OUT);
  }
  zeltest::ClosedPort refusing;
  NscEndpoint ep;
  ep.port = refusing.port;
  EXPECT_EQ(nscStopServer(ep), NSC_REFUSED);
}

// Connects to `port`, sends `bytes`, closes.
void knock(uint16_t port, const Bytes &bytes) {
  int fd = zeltest::connectLoopback(port);
  ASSERT_GE(fd, 0);
  if (!bytes.empty()) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  close(fd);
}

TEST(NsClientNotification, SkipsProbesAndBrokenConnections) {
  NscListener l;
  ASSERT_EQ(nscOpenNotifyPort(0, &l), NSC_OK);
  ASSERT_NE(l.port(), 0);
  // Queued in the backlog and accepted in this order.
  // A peer that connects and stays silent must not hold up the others.
  int silent = zeltest::connectLoopback(l.port());
  ASSERT_GE(silent, 0);
  knock(l.port(), {0, 0, 0, 42});
  knock(l.port(), {0, 0});
  knock(l.port(), {});
  knock(l.port(), {0, 1, 0, 7});
  uint32_t w = 0;
  EXPECT_EQ(nscAwaitNotify(l, 5000, true, &w), NSC_OK);
  EXPECT_EQ(w, 0x10007u);
  close(silent);
  EXPECT_EQ(nscAwaitNotify(l, 20, true, &w), NSC_NOT_FOUND);

  knock(l.port(), {0, 0, 0, 42});
  EXPECT_EQ(nscAwaitNotify(l, 5000, false, &w), NSC_OK);
  EXPECT_EQ(w, 42u);

  knock(l.port(), {0, 0, 0, 5});
  EXPECT_EQ(nscAwaitNotify(l, 5000, true, &w, "127.0.0.1"), NSC_OK);
  EXPECT_EQ(w, 5u);

  NscListener moved = std::move(l);
  EXPECT_EQ(l.fd(), -1);
  NscListener second;
  EXPECT_EQ(nscOpenNotifyPort(moved.port(), &second), NSC_IO_ERROR);  // port taken
  EXPECT_EQ(nscAwaitNotify(l, 10, true, &w), NSC_BAD_ARGUMENT);
}

// Only the registered word ends the wait: a stray or forged word from any
// process of the sender's host does not.
TEST(NsClientNotification, ExactWordEndsTheWait) {
  NscListener l;
  ASSERT_EQ(nscOpenNotifyPort(0, &l), NSC_OK);
  knock(l.port(), {0, 0, 0, 42});
  knock(l.port(), {0, 0, 0, 8});
  knock(l.port(), {0, 0, 0, 0});
  knock(l.port(), {0, 0, 0, 7});
  EXPECT_EQ(nscAwaitNotifyWord(l, 5000, 7, "127.0.0.1"), NSC_OK);
  knock(l.port(), {0, 0, 0, 6});
  EXPECT_EQ(nscAwaitNotifyWord(l, 50, 7), NSC_NOT_FOUND);
  knock(l.port(), {0, 0, 0, 42});
  EXPECT_EQ(nscAwaitNotifyWord(l.fd(), 5000, 42, nullptr), NSC_OK) << "the probe word, when registered";
}

TEST(NsClientNotification, SenderAddressRule) {
  const uint32_t server = 0x0A000105, loop = 0x7F000001;  // 10.0.1.5, 127.0.0.1
  struct Case {
    uint32_t peer, sender;
    bool match;
  } const cases[] = {
      {server, server, true}, {server + 1, server, false}, {loop, server, false},
      {server, loop, false},  {0x7F000101, loop, true},  // 127.0.1.1: another loopback address
  };
  for (const Case &c : cases) {
    EXPECT_EQ(nscwire::peerMatches(c.peer, c.sender), c.match) << std::hex << c.peer << " " << c.sender;
  }
}

// ---- The C interface (nsclient.h) over the same wire ----

NscServer cServer(const FakeServer &fake) {
  NscServer server;
  nscServerInit(&server, sizeof server);  // null host: loopback
  server.port = fake.endpoint().port;
  server.timeoutMs = 5000;
  return server;
}

// The C calls send exactly what the C++ calls send; null texts go as empty
// ones, and a null server pointer or zero fields mean the defaults.
TEST(NsClientC, RequestsAsTheCppCalls) {
  NscRecord service{sizeof(NscRecord), "work", "zelEd", "edit", "1.2", "hostA", nullptr, 4000, 77, 9};
  NscRecord withAddr = service;
  withAddr.hostAddr = "10.0.0.7";
  NscTuple withAddrTuple = sampleTuple();
  withAddrTuple.hostAddr = "10.0.0.7";
  NscRecord blank;
  nscRecordInit(&blank, sizeof blank);
  struct Case {
    const char *name;
    std::function<int(const NscServer *)> c;
    std::function<int(const NscEndpoint &)> cpp;
  };
  const Case cases[] = {
      {"export", [&](auto *s) { return nscExportService(s, &service); },
       [](auto &ep) { return nscExportService(ep, sampleTuple()); }},
      {"export with address", [&](auto *s) { return nscExportService(s, &withAddr); },
       [&](auto &ep) { return nscExportService(ep, withAddrTuple); }},
      {"notify", [&](auto *s) { return nscRequestNotify(s, &withAddr); },
       [&](auto &ep) { return nscRequestNotify(ep, withAddrTuple); }},
      {"null texts", [&](auto *s) { return nscExportService(s, &blank); },
       [](auto &ep) { return nscExportService(ep, NscTuple{}); }},
      {"withdraw port", [](auto *s) { return nscWithdrawPort(s, "h", 65535); },
       [](auto &ep) { return nscWithdrawPort(ep, "h", 65535); }},
      {"withdraw process", [](auto *s) { return nscWithdrawProcess(s, nullptr, -1); },
       [](auto &ep) { return nscWithdrawProcess(ep, "", -1); }},
      {"info", [](auto *s) { return nscServerInfo(s, "dump"); },
       [](auto &ep) { return nscServerInfo(ep, "dump"); }},
      {"debug", [](auto *s) { return nscServerDebug(s, 2); },
       [](auto &ep) { return nscServerDebug(ep, 2); }},
      {"stop", [](auto *s) { return nscStopServer(s); }, [](auto &ep) { return nscStopServer(ep); }},
  };
  for (const Case &k : cases) {
    FakeServer viaC({}), viaCpp({});
    NscServer server = cServer(viaC);
    EXPECT_EQ(k.c(&server), NSC_OK) << k.name;
    EXPECT_EQ(k.cpp(viaCpp.endpoint()), NSC_OK) << k.name;
    EXPECT_EQ(viaC.request(), viaCpp.request()) << k.name;
  }
  EXPECT_EQ(nscExportService(nullptr, nullptr), NSC_BAD_ARGUMENT);
  EXPECT_EQ(nscRequestNotify(nullptr, nullptr), NSC_BAD_ARGUMENT);
}

// Results come as a record list whose texts live as long as the list.
TEST(NsClientC, RecordLists) {
  NscRecordList *list = nullptr;
  {
    FakeServer fake(message(23, lookupBody("1.2", "hostA", "10.1.2.3", 4000, 5, 6)));
    NscServer server = cServer(fake);
    NscRecord query{sizeof(NscRecord), "work", "zelEd", "edit", "^1\\.", nullptr, nullptr, 0, 0, 0};
    ASSERT_EQ(nscFindService(&server, &query, NSC_LOOKUP_ADDR, &list), NSC_OK);
    FakeServer viaCpp(message(23, lookupBody("1.2", "hostA", "10.1.2.3", 4000, 5, 6)));
    NscTuple out;
    ASSERT_EQ(nscFindService(viaCpp.endpoint(), sampleQuery(), NSC_LOOKUP_ADDR, &out), NSC_OK);
    EXPECT_EQ(fake.request(), viaCpp.request());
  }
  ASSERT_EQ(nscRecordCount(list), 1u);
  const NscRecord *r = nscRecordAt(list, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->size, int32_t(sizeof(NscRecord)));
  EXPECT_STREQ(r->ssn, "work");
  EXPECT_STREQ(r->svv, "1.2");
  EXPECT_STREQ(r->svh, "hostA");
  EXPECT_STREQ(r->hostAddr, "10.1.2.3");
  EXPECT_EQ(r->port, 4000);
  EXPECT_EQ(r->pid, 5);
  EXPECT_EQ(r->protocol, 6);
  EXPECT_EQ(nscRecordAt(list, 1), nullptr);
  nscFreeRecords(list);
  nscFreeRecords(nullptr);
  EXPECT_EQ(nscRecordCount(nullptr), 0u);

  NscTuple second = sampleTuple();
  second.svn = "";
  Bytes two;
  word(two, 2);
  for (const NscTuple &t : {sampleTuple(), second}) {
    Bytes tb = tupleBytes(t);
    two.insert(two.end(), tb.begin(), tb.end());
  }
  for (bool interests : {false, true}) {
    FakeServer fake(message(interests ? 36 : 31, two));
    NscServer server = cServer(fake);
    list = nullptr;
    int rc = interests ? nscListNotifyRequests(&server, &list) : nscListServices(&server, &list);
    ASSERT_EQ(rc, NSC_OK) << interests;
    ASSERT_EQ(nscRecordCount(list), 2u);
    EXPECT_STREQ(nscRecordAt(list, 0)->tln, "zelEd");
    EXPECT_STREQ(nscRecordAt(list, 1)->svn, "");
    nscFreeRecords(list);
  }
  {
    // A failed call leaves *out alone.
    FakeServer fake(message(23, lookupBody("smanNotFound", "smanNotFound", nullptr, 0, 0, 0)));
    NscServer server = cServer(fake);
    NscRecord query;
    nscRecordInit(&query, sizeof query);
    list = nullptr;
    EXPECT_EQ(nscFindService(&server, &query, 0, &list), NSC_NOT_FOUND);
    EXPECT_EQ(list, nullptr);
  }
  EXPECT_EQ(nscFindService(nullptr, nullptr, 0, &list), NSC_BAD_ARGUMENT);
  EXPECT_EQ(nscListServices(nullptr, nullptr), NSC_BAD_ARGUMENT);
}

// The caller's records are read for their size alone: one short of the
// first release's, or over 4096, is a bad argument before anything is
// sent; a newer, larger one goes out as the plain one does when the fields
// this library does not know are zero.
TEST(NsClientC, RecordSizes) {
  struct Case {
    const char *what;
    size_t size;
    bool tailSet;
    bool accepted;
  } const cases[] = {
      {"its own size", sizeof(NscRecord), false, true},
      {"a newer, larger record", sizeof(NscRecord) + 16, false, true},
      {"an unknown field set", sizeof(NscRecord) + 16, true, false},
      {"short of the first release's", offsetof(NscRecord, protocol) + 1, false, false},
      {"zero", 0, false, false},
      {"over 4096", 4097, false, false},
  };
  for (const Case &c : cases) {
    // Records inside buffers with room for the larger sizes.
    std::vector<uint8_t> serverBytes(8192), recordBytes(8192);
    auto *server = reinterpret_cast<NscServer *>(serverBytes.data());
    auto *record = reinterpret_cast<NscRecord *>(recordBytes.data());
    bool fits = c.size >= sizeof(NscRecord) && c.size <= 4096;
    EXPECT_EQ(nscRecordInit(record, c.size) == NSC_OK, fits) << c.what;
    if (!fits) nscRecordInit(record, sizeof(NscRecord));
    record->size = int32_t(c.size);
    record->ssn = "work";
    record->svv = "1.2";
    if (c.tailSet) recordBytes[c.size - 1] = 1;
    // The server record takes the same sizes, relative to its own.
    size_t serverSize = c.size == 0 || c.size == 4097 ? c.size
                                                      : c.size - sizeof(NscRecord) + sizeof(NscServer);
    if (c.size == offsetof(NscRecord, protocol) + 1) serverSize = offsetof(NscServer, timeoutMs) + 1;
    EXPECT_EQ(nscServerInit(server, serverSize) == NSC_OK, fits) << c.what;
    if (!fits) nscServerInit(server, sizeof(NscServer));
    server->size = int32_t(serverSize);
    if (c.tailSet) serverBytes[serverSize - 1] = 1;

    zeltest::ClosedPort refusing;
    server->port = refusing.port;
    NscServer good;
    nscServerInit(&good, sizeof good);
    good.port = refusing.port;
    int expect = c.accepted ? NSC_REFUSED : NSC_BAD_ARGUMENT;
    EXPECT_EQ(nscExportService(&good, record), expect) << c.what << " (a service)";
    EXPECT_EQ(nscRequestNotify(&good, record), expect) << c.what << " (an interest)";
    NscRecordList *list = nullptr;
    EXPECT_EQ(nscFindService(&good, record, 0, &list), expect) << c.what << " (a query)";
    EXPECT_EQ(nscStopServer(server), expect) << c.what << " (a server)";
    if (c.accepted) {
      FakeServer viaC({}), viaCpp({});
      server->port = viaC.endpoint().port;
      ASSERT_EQ(nscExportService(server, record), NSC_OK) << c.what;
      NscTuple plain;
      plain.ssn = "work";
      plain.svv = "1.2";
      ASSERT_EQ(nscExportService(viaCpp.endpoint(), plain), NSC_OK);
      EXPECT_EQ(viaC.request(), viaCpp.request()) << c.what;
    }
  }
  NscRecord r;
  EXPECT_EQ(nscRecordInit(nullptr, sizeof r), NSC_BAD_ARGUMENT);
  NscServer s;
  EXPECT_EQ(nscServerInit(&s, sizeof s), NSC_OK);
  EXPECT_EQ(s.size, int32_t(sizeof s));
  EXPECT_EQ(s.port, NSC_DEFAULT_PORT);
  EXPECT_EQ(s.timeoutMs, 10000);
  EXPECT_EQ(s.host, nullptr);
}

// A version pattern is checked before anything is sent, and the check
// tells the compiler's reason.
TEST(NsClientC, PatternsCheckedWithTheCompilersMessage) {
  struct Case {
    const char *pattern;
    const char *message;  // null: compiles
  } const cases[] = {
      {"^v1\\.", nullptr},
      {"", nullptr},  // any version
      {"[", "Missing ]"},
      {"*a", "Empty closure"},
      {"\\(a", "Unmatched \\("},
      {"a\\)", "Unmatched \\)"},
      {"\\(\\)", "Null pattern inside \\(\\)"},
      {"\\1", "Undetermined reference"},
      {"^*", "Illegal closure"},
  };
  zeltest::ClosedPort refusing;
  NscServer server;
  nscServerInit(&server, sizeof server);
  server.port = refusing.port;
  for (const Case &c : cases) {
    char message[128];
    memset(message, 'x', sizeof message);
    int rc = nscCheckPattern(c.pattern, message, sizeof message);
    EXPECT_EQ(rc, c.message ? NSC_BAD_ARGUMENT : NSC_OK) << c.pattern;
    EXPECT_STREQ(message, c.message ? c.message : "") << c.pattern;
    std::string cpp;
    EXPECT_EQ(nscCheckPattern(c.pattern, &cpp), rc) << c.pattern;
    EXPECT_EQ(cpp, c.message ? c.message : "") << c.pattern;
    // Refused before connecting: a pattern that compiles meets the closed port.
    NscRecord query;
    nscRecordInit(&query, sizeof query);
    query.svv = c.pattern;
    NscRecordList *list = nullptr;
    int sent = c.message ? NSC_BAD_ARGUMENT : NSC_REFUSED;
    EXPECT_EQ(nscFindService(&server, &query, 0, &list), sent) << c.pattern;
    EXPECT_EQ(nscRequestNotify(&server, &query), sent) << c.pattern << " (an interest)";
  }
  char small[5];
  EXPECT_EQ(nscCheckPattern("[", small, sizeof small), NSC_BAD_ARGUMENT);
  EXPECT_STREQ(small, "Miss");  // cut, terminated
  EXPECT_EQ(nscCheckPattern("[", nullptr, 0), NSC_BAD_ARGUMENT);
  EXPECT_EQ(nscCheckPattern(nullptr, small, sizeof small), NSC_BAD_ARGUMENT);
  EXPECT_EQ(nscCheckPattern(std::string("a\0b", 3)), NSC_BAD_ARGUMENT);
}

// Texts go into the caller's buffer: cut and terminated when it is short.
TEST(NsClientC, TextBuffers) {
  Bytes ver;
  str(ver, "version 1");
  struct Case {
    size_t size;
    int status;
    const char *text;
  } const cases[] = {{64, NSC_OK, "version 1"},
                     {10, NSC_OK, "version 1"},
                     {9, NSC_TOO_LARGE, "version "},
                     {1, NSC_TOO_LARGE, ""}};
  for (const Case &c : cases) {
    FakeServer fake(message(23, ver));
    NscServer server = cServer(fake);
    char buffer[64];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(nscServerVersion(&server, buffer, c.size), c.status) << c.size;
    EXPECT_STREQ(buffer, c.text) << c.size;
  }
  char buffer[64];
  EXPECT_EQ(nscHostName(buffer, 0), NSC_BAD_ARGUMENT);
  EXPECT_EQ(nscHostAddress(nullptr, 16), NSC_BAD_ARGUMENT);
  ASSERT_EQ(nscHostAddress(buffer, sizeof buffer), NSC_OK);
  std::string cpp;
  ASSERT_EQ(nscHostAddress(&cpp), NSC_OK);
  EXPECT_EQ(buffer, cpp);
}

// The notification port is the caller's socket: waiting on it leaves it open.
TEST(NsClientC, NotifyPortStaysTheCallers) {
  int fd = -1;
  uint16_t port = 0;
  ASSERT_EQ(nscOpenNotifyPort(0, &fd, &port), NSC_OK);
  ASSERT_GE(fd, 0);
  ASSERT_NE(port, 0);
  knock(port, {0, 0, 0, 42});
  knock(port, {0, 0, 0, 7});
  uint32_t w = 0;
  EXPECT_EQ(nscAwaitNotify(fd, 5000, 1, nullptr, &w), NSC_OK);
  EXPECT_EQ(w, 7u);
  EXPECT_EQ(nscAwaitNotify(fd, 10, 1, "", &w), NSC_NOT_FOUND);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);  // still open
  knock(port, {0, 0, 0, 8});
  EXPECT_EQ(nscAwaitNotify(fd, 5000, 0, "127.0.0.1", &w), NSC_OK);
  EXPECT_EQ(w, 8u);
  EXPECT_EQ(nscAwaitNotify(fd, 10, 1, nullptr, nullptr), NSC_BAD_ARGUMENT);
  close(fd);
  EXPECT_EQ(nscOpenNotifyPort(0, nullptr, &port), NSC_BAD_ARGUMENT);
}

// ZEL_NS_HOST names the network's name server; unset, empty or naming this
// machine it is loopback, as it always was.
TEST(NsClientHost, DefaultServerAndThisHost) {
  std::string own;
  ASSERT_EQ(nscHostName(&own), NSC_OK);
  std::string shouted = own;
  for (char &ch : shouted) ch = char(toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char *set;  // null: unset
    std::string host;
    bool here;
  } const cases[] = {
      {nullptr, "127.0.0.1", true},         {"", "127.0.0.1", true},
      {" \t", "127.0.0.1", true},           {own.c_str(), "127.0.0.1", true},
      {shouted.c_str(), "127.0.0.1", true}, {"localhost", "127.0.0.1", true},
      {"127.0.3.4", "127.0.0.1", true},     {"0.0.0.0", "127.0.0.1", true},
      {"192.0.2.7", "192.0.2.7", false},    {" 192.0.2.8\t", "192.0.2.8", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.set ? c.set : "(unset)");
    if (c.set) setenv("ZEL_NS_HOST", c.set, 1);
    else unsetenv("ZEL_NS_HOST");
    EXPECT_EQ(NscEndpoint{}.host, c.host);
    char buffer[64];
    ASSERT_EQ(nscDefaultHost(buffer, sizeof buffer), NSC_OK);
    EXPECT_EQ(std::string(buffer), c.host);
    EXPECT_EQ(nscIsThisHost(c.set), c.here ? 1 : 0);
  }
  unsetenv("ZEL_NS_HOST");
  // An address of one of this machine's interfaces is this host too.
  std::string address;
  ASSERT_EQ(nscHostAddress(&address), NSC_OK);
  EXPECT_TRUE(nscIsThisHost(address)) << address;
  std::string route;
  ASSERT_EQ(nscRouteAddress("127.0.0.1", &route), NSC_OK);
  EXPECT_EQ(route, "127.0.0.1");
}

}  // namespace
