// SPDX-License-Identifier: MIT
// Reports, listeners, accepting and outgoing connections on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "transportTestUtil.h"

namespace {

bool isNonBlocking(int sock) { return (fcntl(sock, F_GETFL) & O_NONBLOCK) != 0; }

// The tests below give severities as these numbers: 1 for progress, 3 for an attempt that may be
// retried, 4 for a final failure. Numbers outside 1 to 5 still get a name.
TEST(Report, SeverityNames) {
  const struct {
    int severity;
    const char *name;
  } cases[] = {{1, "Debug"}, {2, "Info"},    {3, "Warn"},    {4, "Error"},
               {5, "Fatal"}, {0, "Unknown"}, {6, "Unknown"}, {-1, "Unknown"}};
  for (const auto &c : cases) EXPECT_STREQ(smnSeverityName(c.severity), c.name) << c.severity;
}

TEST(Report, FormatsIntoOneBoundedText) {
  ReportLog log;
  Reporter reporter = log.reporter();
  // Without a reporter the call does nothing, which is why two reports are expected from three
  // calls.
  smnReportTo("tag", nullptr, 4, "nobody hears %d", 1);
  smnReportTo("tag", &reporter, 3, "port:%hu sock %d", uint16_t(7325), 9);
  std::string longText(10000, 'x');
  smnReportTo("tag", &reporter, 2, "%s", longText.c_str());
  ASSERT_EQ(log.reports.size(), 2u);
  EXPECT_EQ(log.reports[0], (Report{"tag", 3, "port:7325 sock 9"}));
  // The text is cut, not dropped: 8191 of the 10000 letters arrive.
  EXPECT_EQ(log.reports[1].text, std::string(8191, 'x'));
}

// A loopback listener for one test, with its reports. The constructor only records whether it was
// made; a test checks `made` before it relies on `sock` or `port`.
struct Listener {
  ReportLog log;
  int sock = -1;
  uint16_t port = 0;
  bool made = false;
  explicit Listener(uint32_t extraFlags = 0, uint16_t wantPort = 0, uint8_t backlog = 5) {
    ListenerOptions options{};
    options.flags = LISTEN_OPT_REPORTER | LISTEN_OPT_BACKLOG | extraFlags;
    options.reporter = log.reporter();
    options.port = wantPort;
    // Set even when LISTEN_OPT_NONBLOCK is not among the flags, so a listener made without that
    // flag shows that the field alone has no effect.
    options.nonBlocking = 1;
    options.backlog = backlog;
    made = smnMakeListener(&options, &sock, &port);
  }
  ~Listener() {
    // A test that closes the socket itself must clear `made`, or the number would be closed twice
    // and might by then belong to another socket.
    if (made) close(sock);
  }
};

TEST(Listener, EphemeralPortIsReadBack) {
  Listener listener;
  ASSERT_TRUE(listener.made);
  EXPECT_NE(listener.port, 0);
  ASSERT_EQ(listener.log.reports.size(), 1u);
  EXPECT_EQ(listener.log.reports[0],
            (Report{"smnMakeListener", 1,
                    format("sock %d is listener for port:%hu", listener.sock, listener.port)}));
  // The options asked for non-blocking, but without the flag that makes the field count.
  EXPECT_FALSE(isNonBlocking(listener.sock));
}

TEST(Listener, TakenPortFailsAndLeavesTheOutputs) {
  Listener first;
  ASSERT_TRUE(first.made);
  ReportLog log;
  ListenerOptions options{};
  options.flags = LISTEN_OPT_REPORTER | LISTEN_OPT_PORT;
  options.reporter = log.reporter();
  options.port = first.port;
  // Start values a success would overwrite, to show that a failure leaves both outputs alone.
  int sock = -7;
  uint16_t port = 1;
  EXPECT_FALSE(smnMakeListener(&options, &sock, &port));
  EXPECT_EQ(sock, -7);
  EXPECT_EQ(port, 1);
  ASSERT_EQ(log.reports.size(), 1u);
  EXPECT_EQ(log.reports[0],
            (Report{"smnMakeListener", 4, format("socket bind failed at port:%hu", first.port)}));
}

TEST(Accept, ReportsAndSocketModes) {
  Listener listener(LISTEN_OPT_NONBLOCK);
  ASSERT_TRUE(listener.made);
  ASSERT_TRUE(isNonBlocking(listener.sock));
  ReportLog log;
  AcceptOptions options{ACCEPT_OPT_REPORTER, log.reporter(), 0};
  int sock = -7;
  // Nothing is queued yet. The listener is non-blocking, so the accept returns at once with
  // EAGAIN, reported as retryable at severity 1; on a blocking listener this line would hang.
  EXPECT_FALSE(smnAcceptConnect(listener.sock, &options, &sock));
  EXPECT_EQ(sock, -7);

  for (uint8_t nonBlocking : {0, 1}) {
    int client = -1;
    ASSERT_TRUE(smnConnect(listener.port, "127.0.0.1", nullptr, nullptr, &client));
    pollfd waiting{listener.sock, POLLIN, 0};
    // The accept below does not wait, so the connection must have reached the listener's queue
    // first.
    ASSERT_EQ(poll(&waiting, 1, 10000), 1);
    options.flags = ACCEPT_OPT_REPORTER | ACCEPT_OPT_NONBLOCK;
    options.nonBlocking = nonBlocking;
    ASSERT_TRUE(smnAcceptConnect(listener.sock, &options, &sock));
    // The mode comes from the accept options, not from the listener, which is non-blocking in both
    // rounds.
    EXPECT_EQ(isNonBlocking(sock), nonBlocking != 0);
    EXPECT_EQ(log.reports.back(),
              (Report{"smnAcceptConnect", 1,
                      format("accept(listenerSock:%d) => sock:%d", listener.sock, sock)}));
    close(sock);
    close(client);
  }

  // accept on a socket that was never put into listening state fails for good, so the report has
  // severity 4 instead of the retryable 1.
  SocketPair notListening;
  EXPECT_FALSE(smnAcceptConnect(notListening.sock, &options, &sock));
  // One retryable failure, two accepted connections, one final failure; the entries checked below
  // are the first and the last.
  ASSERT_EQ(log.reports.size(), 4u);
  EXPECT_EQ(log.reports[0],
            (Report{"smnAcceptConnect", 1,
                    format("accept(listenerSock:%d) retryable failure:%d", listener.sock, EAGAIN)}));
  EXPECT_EQ(log.reports[3],
            (Report{"smnAcceptConnect", 4, format("accept(listenerSock:%d) failed", notListening.sock)}));
}

// A port nothing listens on: bound once by the system, then freed.
uint16_t deadPort() {
  Listener listener;
  EXPECT_TRUE(listener.made);
  // The port is copied out before the destructor closes the listener, so by the time the caller
  // has the number, a connect to it is refused.
  return listener.port;
}

// One smnConnect call with its reports. `sock` starts at -7, a number no call returns, so a test
// can tell an untouched output from a written one; the destructor closes only a real descriptor.
struct Connect {
  ReportLog log;
  ConnectOptions options{};
  int sock = -7;
  Connect() {
    options.flags = CONNECT_OPT_REPORTER;
    options.reporter = log.reporter();
  }
  ~Connect() {
    if (sock >= 0) close(sock);
  }
  bool to(uint16_t port, const char *addr, const char *name = nullptr) {
    return smnConnect(port, addr, name, &options, &sock);
  }
  int count(int severity) const {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const Report &r : log.reports) n += r.severity == severity;
    return n;
  }
};

TEST(Connect, SucceedsByAddressOrByName) {
  Listener listener;
  ASSERT_TRUE(listener.made);
  const struct {
    const char *addr;
    const char *name;
    uint8_t nonBlocking;
    std::string using_;
  } cases[] = {
      {"127.0.0.1", nullptr, 0, format("Using service IP address 127.0.0.1, port:%hu", listener.port)},
      {nullptr, "127.0.0.1", 1, format("Using service hostname 127.0.0.1, port:%hu", listener.port)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.using_);
    Connect connect;
    connect.options.flags |= CONNECT_OPT_NONBLOCK;
    connect.options.nonBlocking = c.nonBlocking;
    // Nobody accepts here: the kernel completes the handshake and queues the connection at the
    // listener, which is enough for the connect to succeed.
    ASSERT_TRUE(connect.to(listener.port, c.addr, c.name));
    EXPECT_EQ(isNonBlocking(connect.sock), c.nonBlocking != 0);
    std::vector<Report> expected = {{"smnConnect", 1, c.using_},
                                    {"smnConnect", 1,
                                     format("connect(port:%hu) succeeded, returning sock %d", listener.port,
                                            connect.sock)}};
    EXPECT_EQ(connect.log.reports, expected);
  }
}

TEST(Connect, InvalidAddressTextIsNotResolved) {
  for (const char *text : {"localhost", "255.255.255.255", "10.0.0.256"}) {
    SCOPED_TRACE(text);
    Connect connect;
    EXPECT_FALSE(connect.to(9, text, "127.0.0.1"));
    EXPECT_EQ(connect.sock, -7);
    std::vector<Report> expected = {
        {"smnConnect", 4, format("Unable to get in_addr representation of IP address %s", text)}};
    EXPECT_EQ(connect.log.reports, expected);
  }
}

TEST(Connect, RefusalIsFinalByDefault) {
  uint16_t port = deadPort();
  Connect connect;
  EXPECT_FALSE(connect.to(port, "127.0.0.1"));
  // smnConnect leaves the output alone on failure, whereas smnConnectAll sets a failed target's
  // socket to -1.
  EXPECT_EQ(connect.sock, -7);
  std::vector<Report> expected = {{"smnConnect", 1,
                                   format("Using service IP address 127.0.0.1, port:%hu", port)},
                                  {"smnConnect", 4,
                                   format("connect() failed: sockErrno(%d)", ECONNREFUSED)}};
  EXPECT_EQ(connect.log.reports, expected);
}

TEST(Connect, RetryableRefusalRetriesUntilTheLimit) {
  const struct {
    uint32_t limitMs;
    // A limit of 0 still allows the first attempt. With 1000 ms, attempts can start at 0, 200,
    // 400, 600, 800 and 1000 ms, so at most 6; the lower bound of 2 leaves room for a slow
    // machine.
    int fewestAttempts, mostAttempts;
  } cases[] = {{0, 1, 1}, {1000, 2, 6}};  // one attempt every 200 ms within the limit
  uint16_t port = deadPort();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.limitMs);
    Connect connect;
    connect.options.flags |= CONNECT_OPT_REFUSED_FINAL | CONNECT_OPT_TIME_LIMIT;
    // The field counts because CONNECT_OPT_REFUSED_FINAL is set; 0 makes a refusal worth retrying.
    connect.options.refusedIsFinal = 0;
    connect.options.timeLimitMs = c.limitMs;
    EXPECT_FALSE(connect.to(port, "127.0.0.1"));
    // A failed attempt that may be retried logs one report of severity 3, so their number is the
    // number of attempts.
    int attempts = connect.count(3);
    EXPECT_GE(attempts, c.fewestAttempts);
    EXPECT_LE(attempts, c.mostAttempts);
    for (const Report &r : connect.log.reports)
      if (r.severity == 3) {
        EXPECT_EQ(r.text, format("connect() failed: sockErrno(%d)", ECONNREFUSED));
      }
    EXPECT_EQ(connect.log.reports.back(), (Report{"smnConnect", 1, "No more retries, returning failure"}));
    // Running out of time is not reported as an error: the last word is the severity 1 report
    // above.
    EXPECT_EQ(connect.count(4), 0);
  }
}

// Retrying cannot help without a route: even where refusals are retried,
// one attempt ends the connect. The test binary runs in a namespace of its
// own whose only interface is loopback, so nothing leaves the machine.
TEST(Connect, NoRouteIsFinal) {
  if (getenv("ZEL_IN_NETNS") == nullptr) GTEST_SKIP() << "needs the private network namespace";
  Connect connect;
  connect.options.flags |= CONNECT_OPT_REFUSED_FINAL | CONNECT_OPT_TIME_LIMIT;
  connect.options.refusedIsFinal = 0;
  // Time for some 25 attempts at 200 ms each, so the absence of severity 3 reports shows that the
  // connect stopped by choice and not for lack of time.
  connect.options.timeLimitMs = 5000;
  EXPECT_FALSE(connect.to(9, "192.0.2.1"));
  EXPECT_EQ(connect.count(3), 0);
  std::vector<Report> expected = {{"smnConnect", 1, "Using service IP address 192.0.2.1, port:9"},
                                  {"smnConnect", 4,
                                   format("connect() failed: sockErrno(%d)", ENETUNREACH)}};
  EXPECT_EQ(connect.log.reports, expected);
}

// A listener whose queue is full drops every new connection request, so a
// connect to it hears nothing at all.
TEST(Connect, SilentPortIsGivenUpWithinTheLimit) {
  // The third argument is the backlog: with 0 the kernel queues a single connection, which
  // `queued` takes up below.
  Listener listener(0, 0, 0);
  ASSERT_TRUE(listener.made);
  int queued = -1;
  ASSERT_TRUE(smnConnect(listener.port, "127.0.0.1", nullptr, nullptr, &queued));
  pollfd waiting{listener.sock, POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 10000), 1);  // the queue holds it now

  Connect connect;
  connect.options.flags |= CONNECT_OPT_TIME_LIMIT;
  connect.options.timeLimitMs = 1000;
  EXPECT_FALSE(connect.to(listener.port, "127.0.0.1"));
  EXPECT_GE(connect.count(3), 1);
  for (const Report &r : connect.log.reports)
    if (r.severity == 3) {
      // The kernel would keep repeating its connection request far longer than a second, so this
      // error stands for the caller's limit running out.
      EXPECT_EQ(r.text, format("connect() failed: sockErrno(%d)", ETIMEDOUT));
    }
  EXPECT_EQ(connect.log.reports.back(), (Report{"smnConnect", 1, "No more retries, returning failure"}));
  close(queued);
}

// A listener that never accepts, its queue (backlog 0) taken by one
// connection: it answers no further connection request.
struct FullQueue {
  Listener listener{0, 0, 0};
  int queued = -1;
  FullQueue() {
    // EXPECT instead of ASSERT, because the ASSERT macros return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(listener.made);
    EXPECT_TRUE(smnConnect(listener.port, "127.0.0.1", nullptr, nullptr, &queued));
    pollfd waiting{listener.sock, POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 10000), 1);
  }
  ~FullQueue() {
    if (queued >= 0) close(queued);
  }
  uint16_t port() const { return listener.port; }
};

// One smnConnectAll batch with its reports. The targets are input and output at once: a test fills
// in port and address, the call writes `sock`, and the destructor closes those that hold a
// descriptor.
struct ConnectAll {
  ReportLog log;
  ConnectOptions options{};
  std::vector<ConnectTarget> targets;
  ConnectAll() {
    options.flags = CONNECT_OPT_REPORTER;
    options.reporter = log.reporter();
  }
  ~ConnectAll() {
    for (const ConnectTarget &t : targets)
      if (t.sock >= 0) close(t.sock);
  }
  void run(int64_t limitMs) {
    // The call takes a point on the monotonic clock, not a duration, so the limit is added to the
    // present time here.
    smnConnectAll(targets.data(), targets.size(), &options, smnMonotonicMs() + limitMs);
  }
  int count(const std::string &text) const {
    int n = 0;
    for (const Report &r : log.reports) n += r.text == text;
    return n;
  }
  size_t firstIndex(const std::string &text) const {
    for (size_t i = 0; i < log.reports.size(); i++)
      if (log.reports[i].text == text) return i;
    // A text that was never reported sorts behind all that were, so "A before B" fails when A is
    // missing. It would pass when B is missing, so a test must check B's count as well.
    return log.reports.size();
  }
};

// Alone in a batch, every kind of target ends as smnConnect ends it.
TEST(ConnectAll, EachTargetEndsAsAConnectAlone) {
  Listener live;
  FullQueue silent;
  // Taken after the live and the silent listener are bound; otherwise the system could hand the
  // freed port to one of them.
  uint16_t dead = deadPort();
  bool inNetns = getenv("ZEL_IN_NETNS") != nullptr;
  const std::string timedOut = format("connect() failed: sockErrno(%d)", ETIMEDOUT);
  struct Case {
    uint16_t port;
    const char *addr, *name;
    bool connected;
    std::vector<Report> reports;  // the sock number of a success is added below
    bool needsNetns;
  } cases[] = {
      {live.port,
       "127.0.0.1",
       nullptr,
       true,
       {{"smnConnect", 1, format("Using service IP address 127.0.0.1, port:%hu", live.port)}},
       false},
      {live.port,
       nullptr,
       "127.0.0.1",
       true,
       {{"smnConnect", 1, format("Using service hostname 127.0.0.1, port:%hu", live.port)}},
       false},
      {dead,
       "127.0.0.1",
       nullptr,
       false,
       {{"smnConnect", 1, format("Using service IP address 127.0.0.1, port:%hu", dead)},
        {"smnConnect", 4, format("connect() failed: sockErrno(%d)", ECONNREFUSED)}},
       false},
      {silent.port(),
       "127.0.0.1",
       nullptr,
       false,
       {{"smnConnect", 1, format("Using service IP address 127.0.0.1, port:%hu", silent.port())},
        {"smnConnect", 3, timedOut},
        {"smnConnect", 1, "No more retries, returning failure"}},
       false},
      {9,
       "10.0.0.256",
       nullptr,
       false,
       {{"smnConnect", 4, "Unable to get in_addr representation of IP address 10.0.0.256"}},
       false},
      {9,
       "192.0.2.1",
       nullptr,
       false,  // no route: only loopback in the test's namespace
       {{"smnConnect", 1, "Using service IP address 192.0.2.1, port:9"},
        {"smnConnect", 4, format("connect() failed: sockErrno(%d)", ENETUNREACH)}},
       true},
  };
  // A batch of one per case, so its log can be compared whole and in order with what smnConnect
  // reports for the same target.
  for (Case &c : cases) {
    if (c.needsNetns && !inNetns) continue;
    SCOPED_TRACE(std::string(c.addr ? c.addr : c.name) + ":" + std::to_string(c.port));
    ConnectAll batch;
    batch.targets.push_back({c.port, c.addr, c.name, -7});
    // The silent target uses up all of the 300 ms; the others end as soon as their outcome is
    // known.
    batch.run(300);
    int sock = batch.targets[0].sock;
    EXPECT_EQ(sock >= 0, c.connected);
    if (c.connected) {
      // The socket number is known only after the run, so the success report is completed here.
      c.reports.push_back(
          {"smnConnect", 1, format("connect(port:%hu) succeeded, returning sock %d", c.port, sock)});
      // Without CONNECT_OPT_NONBLOCK the socket is handed back blocking.
      EXPECT_FALSE(isNonBlocking(sock));
    }
    EXPECT_EQ(batch.log.reports, c.reports);
  }
}

// Silent targets wait out one deadline together: a live target listed
// after them is connected before any of them gives up.
TEST(ConnectAll, SilentTargetsShareOneDeadline) {
  Listener live;
  FullQueue silent;
  uint16_t dead = deadPort();
  ConnectAll batch;
  batch.options.flags |= CONNECT_OPT_NONBLOCK;
  batch.options.nonBlocking = 1;
  // The live target stands last on purpose: handled one after the other, it would have to wait
  // until the three silent ones had timed out.
  for (uint16_t port : {silent.port(), silent.port(), silent.port(), dead, live.port})
    batch.targets.push_back({port, "127.0.0.1", nullptr, -7});
  batch.run(1000);
  std::vector<int> connected;
  for (const ConnectTarget &t : batch.targets) connected.push_back(t.sock >= 0);
  EXPECT_EQ(connected, (std::vector<int>{0, 0, 0, 0, 1}));
  EXPECT_TRUE(isNonBlocking(batch.targets[4].sock));
  std::string success = format("connect(port:%hu) succeeded, returning sock %d", live.port,
                               batch.targets[4].sock);
  std::string timedOut = format("connect() failed: sockErrno(%d)", ETIMEDOUT);
  // Success was logged before the first time-out. The count of 3 below makes sure there was a
  // time-out to compare with.
  EXPECT_LT(batch.firstIndex(success), batch.firstIndex(timedOut));
  EXPECT_EQ(batch.count(timedOut), 3);  // one attempt each, as long as the deadline
  EXPECT_EQ(batch.count("No more retries, returning failure"), 3);
  // A refusal is final here, since CONNECT_OPT_REFUSED_FINAL is not set: one attempt and no retry.
  EXPECT_EQ(batch.count(format("connect() failed: sockErrno(%d)", ECONNREFUSED)), 1);
}

TEST(ConnectAll, RetryableRefusalsAreRetriedUntilTheDeadline) {
  uint16_t dead = deadPort();
  ConnectAll batch;
  batch.options.flags |= CONNECT_OPT_REFUSED_FINAL;
  batch.options.refusedIsFinal = 0;
  batch.targets.assign(2, ConnectTarget{dead, "127.0.0.1", nullptr, -7});
  batch.run(1000);
  // Failed targets end at -1, not at the -7 they started with.
  EXPECT_EQ(batch.targets[0].sock, -1);
  EXPECT_EQ(batch.targets[1].sock, -1);
  // One attempt every 200 ms for each of them.
  EXPECT_GE(batch.count(format("connect() failed: sockErrno(%d)", ECONNREFUSED)), 2 * 2);
  EXPECT_EQ(batch.count("No more retries, returning failure"), 2);
  // With refusals retryable, the batch ends without a report of severity 4, as a single connect
  // does when its limit runs out.
  for (const Report &r : batch.log.reports) EXPECT_NE(r.severity, 4) << r.text;
}

// A holder that takes the connection and drops it before the server looks:
// connected (the word's send then fails), not retried after a pause.
TEST(ConnectAll, ResetAfterTheHandshakeCountsAsConnected) {
  // What the callback needs, reached through its `data` pointer: the lambda captures nothing, so
  // that it can be passed as a plain function.
  struct Shared {
    Listener first, second;
    std::vector<ConnectTarget> targets;
  } s;
  s.targets = {{s.first.port, "127.0.0.1", nullptr, -7}, {s.second.port, "127.0.0.1", nullptr, -7}};
  ReportLog log;
  ConnectOptions options{};
  options.flags = CONNECT_OPT_REPORTER;
  options.reporter = log.reporter();
  // Both handshakes are done in the kernel before the batch looks at
  // either; closing the second listener then resets its queued connection.
  auto dropSecond = [](size_t index, void *data) {
    auto *shared = static_cast<Shared *>(data);
    // Acts for target 0 only, and only while the second listener is open.
    if (index == 0 && shared->second.made) {
      close(shared->second.sock);
      // Keeps the Listener destructor from closing the same number again.
      shared->second.made = false;
    }
  };
  smnConnectAll(s.targets.data(), s.targets.size(), &options, smnMonotonicMs() + 1000, dropSecond, &s);
  EXPECT_GE(s.targets[0].sock, 0);
  // The second socket now carries a reset. smnHandshakeDone counts ECONNRESET as a completed
  // handshake, so the target keeps its socket and no failed connect is reported.
  EXPECT_GE(s.targets[1].sock, 0);
  for (const Report &r : log.reports)
    EXPECT_EQ(r.text.find("connect() failed"), std::string::npos) << r.text;
  for (const ConnectTarget &t : s.targets)
    if (t.sock >= 0) close(t.sock);
}

// Out of descriptors while silent targets hold theirs, the others start
// once those give up, instead of failing.
TEST(ConnectAll, TargetsWaitForDescriptorsHeldByOthers) {
  Listener live;
  FullQueue silent;
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // dup returns the lowest free number, so `probe` is the number the next socket will get.
  int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit tight = before;
  // The limit is one more than the highest number allowed: with probe 10 it is 12, and 10 and 11
  // can still be opened.
  tight.rlim_cur = rlim_t(probe) + 2;  // room for two sockets beyond those open now
  ConnectAll batch;
  // The silent targets come first and take both descriptors; the live ones can start only after
  // those are closed.
  for (uint16_t port : {silent.port(), silent.port(), live.port, live.port})
    batch.targets.push_back({port, "127.0.0.1", nullptr, -7});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  batch.run(300);
  // Restored before any check, so that nothing else in the process runs under the tight limit.
  setrlimit(RLIMIT_NOFILE, &before);
  std::vector<int> connected;
  for (const ConnectTarget &t : batch.targets) connected.push_back(t.sock >= 0);
  EXPECT_EQ(connected, (std::vector<int>{0, 0, 1, 1}));
  // Running out of descriptors was treated as a reason to wait, not reported as a failed socket.
  EXPECT_EQ(batch.count("Failed to create socket"), 0);
}

TEST(LocalAddress, LoopbackUnspecifiedAndInterfaces) {
  const struct {
    const char *address;
    bool local;
  } cases[] = {{"127.0.0.1", true},  {"127.255.0.9", true}, {"0.0.0.0", true},
               {"192.0.2.1", false}, {"128.0.0.1", false},  {"255.255.255.254", false}};
  for (const auto &c : cases) EXPECT_EQ(smnIsLocalAddress(inet_addr(c.address)), c.local) << c.address;
  ifaddrs *list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (const ifaddrs *e = list; e; e = e->ifa_next) {
    // An interface can have no address at all, and the list also holds other families, such as
    // IPv6, whose records must not be read as sockaddr_in.
    if (!e->ifa_addr || e->ifa_addr->sa_family != AF_INET) continue;
    uint32_t address = reinterpret_cast<const sockaddr_in *>(e->ifa_addr)->sin_addr.s_addr;
    EXPECT_TRUE(smnIsLocalAddress(address)) << e->ifa_name;
  }
  freeifaddrs(list);
}

TEST(Resolve, DottedNameAndFailures) {
  uint32_t address = 0;
  EXPECT_EQ(smnResolveHost("127.0.0.1", &address), 0);
  EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
  // A null name gives the same -2 as a name that cannot be resolved.
  EXPECT_EQ(smnResolveHost(nullptr, &address), -2);
  Connect connect;
  EXPECT_FALSE(connect.to(9, nullptr, nullptr));
  // The missing host name is printed as empty text, so the report ends in the blank after
  // "hostName".
  std::vector<Report> expected = {{"smnConnect", 4, "Unable to get in_addr representation of hostName "}};
  EXPECT_EQ(connect.log.reports, expected);
}

}  // namespace
