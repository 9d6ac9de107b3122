// SPDX-License-Identifier: MIT
// The core on the event loop, inside a private network namespace with a
// host that drops every packet: requests whose answers wait for a probe of
// that host are answered once the probe ends, and every other request is
// served meanwhile.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using wire::Body;

// Packets to this address leave through a link whose other end drops
// frames not meant for it: a connect there waits until its limit.
const char kCutHost[] = "10.77.0.2";
constexpr uint32_t kLimitMs = 3000;

bool makeCutHost() {
  return system(
             "ip link add zns0 type veth peer name zns1 && ip addr add 10.77.0.1/24 dev zns0 && "
             "ip link set zns0 up && ip link set zns1 up && "
             "ip neigh add 10.77.0.2 lladdr 02:00:00:00:00:02 dev zns0 nud permanent") == 0;
}

std::string lookup(uint16_t code, const char *svn) {
  return wire::request(code, Body().s("ssn").s("tln").s(svn).s(""));
}

struct Lookup {
  bool replied = false;
  std::string svv, svh;
  uint32_t port = 0;
};

Lookup decodeLookup(const std::string &bytes) {
  wire::Reader r;
  r.bytes = bytes;
  Lookup out;
  uint32_t type = r.i();
  r.i();
  out.svv = r.s();
  out.svh = r.s();
  out.port = r.i();
  out.replied = !r.failed && type == NSP_REP_INFO;
  return out;
}

int sendTo(uint16_t port, const std::string &request) {
  int sock = zeltest::connectLoopback(port);
  if (sock >= 0) wire::sendAll(sock, request);
  return sock;
}

std::string replyOn(int sock) {
  std::string reply = wire::readUntilClosed(sock, 20000);
  close(sock);
  return reply;
}

std::string ask(uint16_t port, const std::string &request) { return replyOn(sendTo(port, request)); }

bool answered(int sock) {
  pollfd p{sock, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

int quitPipe[2] = {-1, -1};

void onQuit(void *, int *, KelInputId *) {
  char byte;
  while (read(quitPipe[0], &byte, 1) > 0) {
  }
  kelQuit();
}

class LoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cutHost_ = makeCutHost();
    ASSERT_EQ(pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK), 0);
    KelInputId id;
    ASSERT_EQ(kelAddInput(&id, quitPipe[0], onQuit, nullptr), KEL_OK);
    smnAttachToLoop();
  }

  void SetUp() override {
    ASSERT_TRUE(cutHost_) << "no link to a host that drops packets";
    smnResetRegistry();
    smnSetOutgoingLimits(kLimitMs, kLimitMs);
    ASSERT_EQ(kelAddInput(&listenerInput_, listener_.sock, smnHandleConnection, nullptr), KEL_OK);
  }

  void TearDown() override {
    kelCancelInput(listenerInput_);
    smnSetOutgoingLimits(0, 0);
    smnResetRegistry();
  }

  // Runs the loop while `client` talks to the core from a thread of its own.
  void serve(const std::function<void(uint16_t port)> &client) {
    std::thread talker([&] {
      client(listener_.port);
      ssize_t ignored = write(quitPipe[1], "q", 1);
      (void)ignored;
    });
    kelMainLoop();
    talker.join();
  }

  static bool cutHost_;
  wire::Listener listener_;
  KelInputId listenerInput_ = nullptr;
  LogCapture log_;
};

bool LoopTest::cutHost_ = false;

TEST_F(LoopTest, ProbesOfACutHostHoldOnlyTheRequestsThatNeedThem) {
  wire::Listener live;
  smnAddTuple("ssn", "tln", "near", "1", "localhost", "127.0.0.1", live.port, 1, 0);
  // The list sweep probes by host name, the checking lookup by address.
  smnAddTuple("ssn", "tln", "far", "2", kCutHost, kCutHost, 7000, 2, 0);
  // An interest whose holder sits on the cut host: the export that serves
  // it sends a word there.
  smnAddInterest("ssn", "tln", "later", "", kCutHost, kCutHost, 7001, 3, 9);

  serve([&](uint16_t port) {
    int check = sendTo(port, lookup(NSP_REQ_LOOKUP_CHECK, "far"));
    int list = sendTo(port, wire::request(NSP_REQ_LIST_TUPLES));
    int silent = sendTo(port, "abc");  // a client that never completes its request
    // Its connection stays open until the notification it started has
    // ended, so a client that waits for the close knows that much.
    int exported = sendTo(
        port,
        wire::request(NSP_REQ_EXPORT,
                      Body().s("ssn").s("tln").s("later").s("3").s("localhost").i(live.port).i(4).i(0)));
    for (int round = 0; round < 10; round++) {
      SCOPED_TRACE(round);
      std::string version = ask(port, wire::request(NSP_REQ_VERSION));
      EXPECT_NE(version.find("zelNameServer"), std::string::npos);
      Lookup plain = decodeLookup(ask(port, lookup(NSP_REQ_LOOKUP, "near")));
      EXPECT_TRUE(plain.replied);
      EXPECT_EQ(plain.port, live.port);
      // A checking lookup of a host that answers does not wait for the other.
      Lookup checked = decodeLookup(ask(port, lookup(NSP_REQ_LOOKUP_CHECK, "near")));
      EXPECT_EQ(checked.svv, "1");
    }
    EXPECT_FALSE(answered(check)) << "the probe of the cut host ended before the other requests";
    EXPECT_FALSE(answered(list));
    EXPECT_FALSE(answered(exported));

    // Once the connect limit has passed: the dead tuple is not found, and
    // the list holds what answered, newest first.
    Lookup far = decodeLookup(replyOn(check));
    EXPECT_TRUE(far.replied);
    EXPECT_EQ(far.svv, NSP_NOT_FOUND_TEXT);
    wire::Reader listed;
    listed.bytes = replyOn(list);
    EXPECT_EQ(listed.i(), NSP_REP_LIST_TUPLES);
    listed.i();
    ASSERT_EQ(listed.i(), 2u);
    for (const char *svn : {"later", "near"}) {
      listed.s();
      listed.s();
      EXPECT_EQ(listed.s(), svn);
      for (int k = 0; k < 2; k++) listed.s();
      for (int k = 0; k < 3; k++) listed.i();
    }
    EXPECT_TRUE(listed.atEnd());
    EXPECT_EQ(decodeLookup(ask(port, lookup(NSP_REQ_LOOKUP, "far"))).svv, NSP_NOT_FOUND_TEXT);
    EXPECT_EQ(replyOn(exported), "");
    close(silent);
  });
  // The interest was served (it went whatever the word did).
  EXPECT_TRUE(smnState().interests.empty());
  EXPECT_TRUE(log_.has("#checkExports#REMOVING (host:10.77.0.2) (port:7000)"));
}

// A record freed while its probe runs is neither touched nor answered
// from: the probe's end finds it gone.
TEST_F(LoopTest, RecordsMayGoWhileTheirProbeRuns) {
  smnAddTuple("ssn", "tln", "far", "2", kCutHost, kCutHost, 7000, 2, 0);
  serve([&](uint16_t port) {
    int check = sendTo(port, lookup(NSP_REQ_LOOKUP_CHECK, "far"));
    int list = sendTo(port, wire::request(NSP_REQ_LIST_TUPLES));
    // Withdrawn, then exported again on another port while both probes run.
    ask(port, wire::request(NSP_REQ_UNEXPORT, Body().s(kCutHost).i(7000)));
    ask(port, wire::request(NSP_REQ_EXPORT,
                            Body().s("ssn").s("tln").s("far").s("5").s("elsewhere").i(7002).i(6).i(0)));
    EXPECT_FALSE(answered(check));
    EXPECT_EQ(decodeLookup(replyOn(check)).svv, NSP_NOT_FOUND_TEXT);
    wire::Reader listed;
    listed.bytes = replyOn(list);
    listed.i();
    listed.i();
    // The sweep probed only the first record; the newer one is listed.
    EXPECT_EQ(listed.i(), 1u);
    Lookup now = decodeLookup(ask(port, lookup(NSP_REQ_LOOKUP, "far")));
    EXPECT_EQ(now.svv, "5");
  });
}

// An interest whose holder is probed before its notification is stored
// meanwhile: the holder's server exit during the probe removes it for good.
TEST_F(LoopTest, AnInterestWaitingForItsHoldersProbeMeetsAServerExit) {
  wire::Listener live;
  smnAddTuple("ssn", "tln", "svc", "1", "localhost", "", live.port, 1, 0);
  serve([&](uint16_t port) {
    int notify = sendTo(
        port,
        wire::request(NSP_REQ_NOTIFY_ADDR,
                      Body().s("ssn").s("tln").s("svc").s("").s("holder").s(kCutHost).i(7003).i(77).i(9)));
    EXPECT_EQ(ask(port, wire::request(NSP_REQ_SERVER_EXIT, Body().s("holder").i(77))), "");
    EXPECT_FALSE(answered(notify));
    EXPECT_EQ(replyOn(notify), "");
  });
  // The probe failed: without the exit the interest would stay stored.
  EXPECT_TRUE(smnState().interests.empty());
}

// List requests that come while a sweep of the same list runs wait for it:
// each record is probed once however many lists are asked for.
TEST_F(LoopTest, ListRequestsShareARunningSweep) {
  wire::Listener live;
  smnAddTuple("ssn", "tln", "near", "1", "localhost", "", live.port, 1, 0);
  smnAddTuple("ssn", "tln", "far", "2", kCutHost, kCutHost, 7000, 2, 0);
  serve([&](uint16_t port) {
    int first = sendTo(port, wire::request(NSP_REQ_LIST_TUPLES));
    EXPECT_EQ(live.acceptAndRead(), wire::word(NSP_PROBE_WORD));
    int second = sendTo(port, wire::request(NSP_REQ_LIST_TUPLES));
    std::string one = replyOn(first), two = replyOn(second);
    EXPECT_EQ(one, two);
    wire::Reader listed;
    listed.bytes = one;
    listed.i();
    listed.i();
    EXPECT_EQ(listed.i(), 1u);
    EXPECT_FALSE(live.pending());
  });
}

int sendFrom(const char *source, uint16_t port, const std::string &request) {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = inet_addr(source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(sock, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
      connect(sock, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 || !wire::sendAll(sock, request)) {
    close(sock);
    return -1;
  }
  return sock;
}

// The share of one client address is counted by the address each
// registration came from.
TEST_F(LoopTest, OneClientAddressHoldsItsShare) {
  smnSetRegistryLimits({10, SMN_DEFAULT_LIMITS.bytes, 30});
  const std::string refused =
      wire::request(NSP_REP_REFUSED,
                    Body().i(NSP_REFUSED_SHARE).s("this address holds its share of the registry"));
  serve([&](uint16_t port) {
    int pid = 0;
    for (const char *source : {"127.0.0.2", "127.0.0.3"}) {
      ++pid;
      for (int i = 0; i < 5; i++) {
        Body body;
        body.s("ssn").s("tln").s("svc").s(std::to_string(i)).s("localhost").i(5000 + i).i(pid).i(0);
        int sock = sendFrom(source, port, wire::request(NSP_REQ_EXPORT, body));
        ASSERT_GE(sock, 0) << source;
        EXPECT_EQ(replyOn(sock), i < 3 ? "" : refused) << source << " " << i;
      }
    }
  });
  EXPECT_EQ(smnState().tuples.size(), 6u);
  EXPECT_EQ(smnState().tuples.heldBy(inet_addr("127.0.0.2")), 3u);
  EXPECT_EQ(smnState().tuples.heldBy(inet_addr("127.0.0.3")), 3u);
  EXPECT_TRUE(log_.has("refused (peer:127.0.0.2): it holds its share of the registry (3 of 10 records)"));
  smnSetRegistryLimits(SMN_DEFAULT_LIMITS);
}

// Probes that reach a holder at once: the far end of a socket pair.
std::vector<int> pairEnds;
bool pairConnect(uint16_t, const char *, const char *, const ConnectOptions *, int *sockOut) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  pairEnds.push_back(fds[1]);
  *sockOut = fds[0];
  return true;
}

// A reply bigger than the socket takes, to a client that does not read it
// yet: it waits for room on its own while the others are answered, and
// arrives whole once the client reads.
TEST_F(LoopTest, AReplyToASlowReaderWaitsAlone) {
  smnSetConnectProc(pairConnect);
  // Above what the kernel's send buffer may grow to (4 MiB by default).
  const std::string version(2000, 'v');
  const uint32_t count = 2500;
  for (uint32_t i = 0; i < count; i++)
    smnAddTuple("ssn", "tln", ("svc" + std::to_string(i)).c_str(), version.c_str(), "localhost", "",
                uint16_t(1000 + i), 1, 0);
  serve([&](uint16_t port) {
    int slow = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ASSERT_EQ(setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_TRUE(wire::sendAll(slow, wire::request(NSP_REQ_LIST_TUPLES)));
    for (int round = 0; round < 10; round++)
      EXPECT_NE(ask(port, wire::request(NSP_REQ_VERSION)).find("zelNameServer"), std::string::npos);
    wire::Reader listed;
    listed.bytes = replyOn(slow);
    EXPECT_EQ(listed.i(), NSP_REP_LIST_TUPLES);
    EXPECT_EQ(listed.i(), listed.bytes.size() - NSP_HEADER_SIZE);
    EXPECT_EQ(listed.i(), count);
    EXPECT_GT(listed.bytes.size(), size_t(4) << 20);
  });
  smnSetConnectProc(nullptr);
  for (int fd : pairEnds) close(fd);
  pairEnds.clear();
}

}  // namespace
