// SPDX-License-Identifier: MIT
// The registry: matching rule, lookup order, removal, one-shot interests,
// the probe and the check-port lookup.
#include <arpa/inet.h>
#include <ifaddrs.h>

#include "support.h"

namespace {

using wire::Body;
using wire::Listener;

// Drives the registry core in-process: the tests add tuples and interests, then check lookups, log
// text and the words that real loopback listeners receive. The handler tests feed an encoded body
// through a socket pair and decode the reply. Registry, log file and debug level live in the
// shared smnState, so the registry tests use the RegistryTest fixture, which empties the registry
// before and after. Listeners and core share one thread: a connection made during a call waits in
// the listen queue until the test accepts it, so the triggering call must come before
// acceptAndRead.
const char kHost[] = "127.0.0.1";

void exportAt(const char *svn, const char *svv, uint16_t port, int32_t pid = 1, const char *svh = "hostA",
              uint16_t protocol = 7) {
  smnAddTuple("ssn", "tln", svn, svv, svh, kHost, port, pid, protocol);
}

void interestAt(const char *svn, const char *pattern, uint16_t port, uint16_t protocol, int32_t pid = 2,
                const char *svh = "holder") {
  smnAddInterest("ssn", "tln", svn, pattern, svh, kHost, port, pid, protocol);
}

// Keeps the list's own order, newest record first, so an expected vector checks order as well as
// content.
std::vector<std::string> listed(const SmnRecordList &list) {
  std::vector<std::string> out;
  for (const auto &r : list.records()) out.push_back(r->svn + "@" + std::to_string(r->port));
  return out;
}

TEST(Matching, OnlyTheFirstCharacterIgnoresCase) {
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"Work", "work", true},  {"work", "Work", true}, {"WORK", "work", false},
      {"work", "worK", false}, {"", "", true},         {"", "w", false},
      {"w", "", false},        {"a", "A", true},       {"work", "works", false},
  };
  for (const Case &c : cases) EXPECT_EQ(smnFieldEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(Matching, VersionPatterns) {
  struct Case {
    const char *pattern, *subject;
    bool match;
  } cases[] = {
      {"^1\\.", "1.2", true}, {"^1\\.", "11.2", false}, {"1", "11.2", true}, {".*", "", false},
      {"^", "", true},        {"", "", true},           {"", "9.9", true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(rexMatch(c.pattern, c.subject), c.match) << c.pattern << " vs " << c.subject;
}

TEST(Matching, EmptyPatternIgnoresEarlierPrograms) {
  // Leaves a compiled program behind that would reject "2.0". If the empty pattern fell back on
  // it, the next check would fail.
  ASSERT_TRUE(rexMatch("^1\\.", "1.0"));
  EXPECT_TRUE(rexMatch("", "2.0"));
}

TEST(Matching, BadPatternLogsAndNeverMatches) {
  LogCapture log;
  // In basic regular-expression syntax this opens a group that is never closed, so it cannot be
  // compiled.
  EXPECT_FALSE(rexMatch("\\(", "anything"));
  EXPECT_TRUE(log.has("   #smnError# \nssman: rexMatch failed\n \n"));
}

TEST(Matching, TupleMatchComparesNamesThenVersion) {
  Tuple tuple, pattern;
  tuple.ssn = "work";
  tuple.tln = "tool";
  tuple.svn = "svc";
  tuple.svv = "1.2";
  pattern.ssn = "Work";
  pattern.tln = "Tool";
  pattern.svn = "Svc";
  pattern.svv = "^1\\.";
  EXPECT_TRUE(smnTupleMatch(&tuple, &pattern));
  pattern.svn = "SVC";
  EXPECT_FALSE(smnTupleMatch(&tuple, &pattern));
}

TEST_F(RegistryTest, LookupFindsNewestAndKeepsDuplicates) {
  exportAt("svc", "1.0", 100);
  exportAt("other", "1.0", 101);
  exportAt("svc", "1.0", 102);
  exportAt("Svc", "2.0", 103);
  Tuple *found = smnFindTuple("ssn", "tln", "svc", "^1");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->port, 102);
  EXPECT_EQ(smnFindTuple("ssn", "tln", "svc", "")->port, 103);
  EXPECT_EQ(smnFindTuple("ssn", "tln", "SVC", ""), nullptr);
  EXPECT_EQ(listed(smnState().tuples),
            (std::vector<std::string>{"Svc@103", "svc@102", "other@101", "svc@100"}));
  EXPECT_TRUE(log_.has("#smnAddTuple# ssn tln svc 1.0 hostA 102 1 7 0x"));

  // A bad version pattern is compiled once per tuple whose names match.
  EXPECT_EQ(smnFindTuple("ssn", "tln", "svc", "\\("), nullptr);
  std::string text = log_.text();
  size_t failures = 0;
  for (size_t at = text.find("rexMatch failed"); at != std::string::npos;
       at = text.find("rexMatch failed", at + 1))
    ++failures;
  EXPECT_EQ(failures, 3u);
}

// The same service and version exported again by the same process on the
// same port (a retry, a server that was stopped a while) replaces its
// record: it is listed once, with what the newer export said. Another
// version, port, pid or host keeps both.
TEST_F(RegistryTest, IdenticalExportReplaces) {
  exportAt("svc", "1.0", 100, 7, "hostA", 1);
  exportAt("other", "1.0", 101);
  exportAt("svc", "1.0", 100, 7, "hostA", 2);
  exportAt("svc", "1.1", 100, 7, "hostA");
  exportAt("svc", "1.0", 100, 8, "hostA");
  exportAt("svc", "1.0", 102, 7, "hostA");
  exportAt("svc", "1.0", 100, 7, "hostB");
  exportAt("svc", "1.0", 100, 7, "hostA", 3);
  EXPECT_EQ(listed(smnState().tuples),
            (std::vector<std::string>{"svc@100", "svc@100", "svc@102", "svc@100", "svc@100", "other@101"}));
  const Tuple *newest = smnState().tuples.records().front().get();
  EXPECT_EQ(newest->protocol, 3);
  EXPECT_EQ(newest->svh, "hostA");
  size_t same = 0;
  for (const auto &r : smnState().tuples.records())
    same += r->pid == 7 && r->port == 100 && r->svh == "hostA" && r->svv == "1.0";
  EXPECT_EQ(same, 1u);
}

// A sweep over many records of one host asks the resolver once: it waits
// on the server's only thread.
TEST_F(RegistryTest, ProbesResolveEachNameOnce) {
  const std::string host = "unresolvable-" + std::to_string(getpid()) + ".invalid";
  for (uint16_t port : {100, 101, 102}) exportAt("svc", "1", port, 1, host.c_str());
  EXPECT_EQ(checkExports(), 0);
  EXPECT_TRUE(smnState().tuples.empty());
  const std::string unresolved = "Unable to get in_addr representation of hostName " + host;
  std::string text = log_.text();
  EXPECT_NE(text.find(unresolved), std::string::npos);
  EXPECT_EQ(text.find(unresolved), text.rfind(unresolved));
}

TEST_F(RegistryTest, RemovalByPortAndByPid) {
  exportAt("a", "1", 100, 5, "h");
  exportAt("b", "1", 100, 6, "h");
  exportAt("c", "1", 100, 5, "H");
  exportAt("d", "1", 200, 5, "h");
  interestAt("x", "", wire::deadPort(), 1, 5, "h");
  interestAt("y", "", wire::deadPort(), 1, 5, "H");

  smnRemoveTuplesByPort("h", 100);
  EXPECT_EQ(listed(smnState().tuples), (std::vector<std::string>{"d@200", "c@100"}));
  EXPECT_EQ(smnState().interests.size(), 2u);
  EXPECT_TRUE(log_.has("#smnRemoveTuplesByPort# (host:h) (port:100)\n"));

  smnRemoveTuplesByPid("h", 5);
  EXPECT_EQ(listed(smnState().tuples), (std::vector<std::string>{"c@100"}));
  ASSERT_EQ(smnState().interests.size(), 1u);
  EXPECT_EQ(smnState().interests.records().front()->svh, "H");
  EXPECT_TRUE(
      log_.has("freeTuple : Debug : (ssn:ssn) (tln:tln) (svn:d) (svv:1) (svh:h) "
               "(port:200) (pid:5) 0x"));
  // The index follows removals: a removed tuple is no longer found.
  EXPECT_EQ(smnFindTuple("ssn", "tln", "d", ""), nullptr);
  EXPECT_NE(smnFindTuple("ssn", "tln", "c", ""), nullptr);
}

TEST_F(RegistryTest, ExportServesEveryMatchingInterestOnce) {
  Listener first, second, unrelated;
  interestAt("svc", "^1\\.", first.port, 0x1234);
  // Without an address the holder is reached by its host name.
  smnAddInterest("ssn", "tln", "svc", "", "localhost", "", second.port, 2, 9);
  interestAt("svc", "^2", unrelated.port, 5);
  interestAt("svc", "", wire::deadPort(), 6);  // unreachable: dropped all the same
  ASSERT_EQ(smnState().interests.size(), 4u);

  exportAt("svc", "1.4", 4000);
  EXPECT_EQ(first.acceptAndRead(), wire::word(0x1234));
  EXPECT_EQ(second.acceptAndRead(), wire::word(9));
  EXPECT_FALSE(unrelated.pending());
  ASSERT_EQ(smnState().interests.size(), 1u);
  EXPECT_EQ(smnState().interests.records().front()->port, unrelated.port);

  // A served interest is gone: a second export notifies nobody.
  exportAt("svc", "1.5", 4001);
  EXPECT_FALSE(first.pending());
}

TEST_F(RegistryTest, InterestForExistingServiceNotifiesAnsweringHolder) {
  exportAt("svc", "1.0", 4000);
  Listener holder;
  interestAt("svc", "", holder.port, 77);
  EXPECT_EQ(holder.acceptAndRead(), wire::word(NSP_PROBE_WORD));
  EXPECT_EQ(holder.acceptAndRead(), wire::word(77));
  EXPECT_TRUE(smnState().interests.empty());

  uint16_t silent = wire::deadPort();
  interestAt("svc", "", silent, 78);
  ASSERT_EQ(smnState().interests.size(), 1u);
  EXPECT_EQ(smnState().interests.records().front()->port, silent);
  EXPECT_TRUE(log_.has(
      " FAILED connect (hostAddr:127.0.0.1) (hostName:holder) (port:" + std::to_string(silent) + ")"));
}

std::string costlyPattern() {
  std::string p;
  for (int i = 0; i < 24; i++) p += "a*";
  return p + "b";  // backtracks without end over a run of 'a'
}

// One request's searches share one budget: runaway patterns cannot make a
// request cost a budget per record, while plain patterns stay exact.
TEST_F(RegistryTest, OneRequestSharesOnePatternBudget) {
  const std::string run(60, 'a');
  exportAt("svc", "b", 100);  // the costly pattern would match this at once
  for (int i = 0; i < 3; i++) exportAt("svc", run.c_str(), uint16_t(101 + i));
  EXPECT_EQ(smnFindTuple("ssn", "tln", "svc", costlyPattern().c_str()), nullptr);
  EXPECT_TRUE(log_.has("smnFindTuple : Warn : version patterns spent the work one request may take"));

  // Interests, newest first: three runaway patterns spend the budget, then a
  // plain pattern is still served, a cheap one with a closure no longer.
  uint16_t dead = wire::deadPort();
  interestAt("svc", "a*$", dead, 1);
  interestAt("svc", "^a", dead, 2);
  for (int i = 0; i < 3; i++) interestAt("svc", costlyPattern().c_str(), dead, uint16_t(10 + i));
  exportAt("svc", run.c_str(), 200);
  std::vector<std::string> left;
  for (const auto &r : smnState().interests.records()) left.push_back(r->svv);
  EXPECT_EQ(left, (std::vector<std::string>{costlyPattern(), costlyPattern(), costlyPattern(), "a*$"}));
}

TEST_F(RegistryTest, PlainPatternsStayExactPastTheBudget) {
  // Plain searches that cost more than one budget together.
  const std::string run(4095, 'a');
  exportAt("svc", (run + "b").c_str(), 100);
  for (int i = 0; i < 10; i++) exportAt("svc", run.c_str(), uint16_t(101 + i));
  const Tuple *found = smnFindTuple("ssn", "tln", "svc", (std::string(510, 'a') + "b").c_str());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->port, 100);
}

// The first IPv4 address of an interface other than loopback, if any.
std::string interfaceAddress() {
  ifaddrs *list = nullptr;
  std::string found;
  if (getifaddrs(&list) != 0) return found;
  for (const ifaddrs *e = list; e && found.empty(); e = e->ifa_next) {
    if (!e->ifa_addr || e->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(e->ifa_addr)->sin_addr, text, sizeof text);
    if (strncmp(text, "127.", 4) != 0) found = text;
  }
  freeifaddrs(list);
  return found;
}

// Records on the server's own port of this host would be probed through its
// own accept queue: they are refused, by name and by address alike. Names
// that must be resolved are local or numeric, so no name service is asked.
class OwnPortTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    smnState().listenerPort = kOwn;
  }
  void TearDown() override {
    smnState().listenerPort = 0;
    smnSetConnectProc(nullptr);
    RegistryTest::TearDown();
  }
  static constexpr uint16_t kOwn = 7325;
};

TEST_F(OwnPortTest, RegistrationsNamingItAreRefused) {
  struct Case {
    std::string name, addr;
    uint16_t port;
    bool refused;
  } cases[] = {
      {"localhost", "", kOwn, true},
      {"elsewhere.invalid", "127.3.2.1", kOwn, true},
      {"elsewhere.invalid", "0.0.0.0", kOwn, true},
      {"localhost", "192.0.2.7", kOwn, true},  // probed by name in the list sweep
      {"localhost", "", kOwn + 1, false},
      {"127.0.0.1", "192.0.2.7", kOwn, true},
      {"192.0.2.7", "192.0.2.8", kOwn, false},  // a name that resolves without asking anyone
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  std::string own = interfaceAddress();
  if (!own.empty()) all.push_back({"elsewhere.invalid", own, kOwn, true});
  for (const Case &c : all) {
    SCOPED_TRACE(c.name + " " + c.addr + " " + std::to_string(c.port));
    smnAddTuple("ssn", "tln", "svc", "1", c.name.c_str(), c.addr.c_str(), c.port, 1, 0);
    smnAddInterest("ssn", "tln", "other", "", c.name.c_str(), c.addr.c_str(), c.port, 1, 0);
    EXPECT_EQ(smnState().tuples.size(), c.refused ? 0u : 1u);
    EXPECT_EQ(smnState().interests.size(), c.refused ? 0u : 1u);
    smnResetRegistry();
  }
  EXPECT_TRUE(
      log_.has("smnAddTuple : Warn : refused (host:localhost) (hostAddr:) (port:7325): "
               "this name server's own port"));
  EXPECT_TRUE(log_.has("smnAddInterest : Warn : refused (host:elsewhere.invalid) (hostAddr:127.3.2.1)"));
}

int connectsMade = 0;
bool countingConnect(uint16_t, const char *, const char *, const ConnectOptions *, int *) {
  ++connectsMade;
  return false;
}

TEST_F(OwnPortTest, RecordsOnItAreNeverProbed) {
  // Records from before the server listened there.
  smnState().listenerPort = 0;
  exportAt("svc", "1", kOwn, 1, "localhost");
  smnAddInterest("ssn", "tln", "later", "", "elsewhere.invalid", "127.0.0.1", kOwn, 2, 0);
  smnState().listenerPort = kOwn;
  connectsMade = 0;
  smnSetConnectProc(countingConnect);
  EXPECT_EQ(checkExports(), 0);                                         // by name
  EXPECT_EQ(smnCheckPort("127.0.0.1", "elsewhere.invalid", kOwn), 4);   // by address
  smnAddTuple("ssn", "tln", "later", "1", "hostA", kHost, 4000, 3, 0);  // notifies by address
  EXPECT_EQ(connectsMade, 0);
  EXPECT_TRUE(smnState().interests.empty());
  ASSERT_EQ(smnState().tuples.size(), 1u);
  EXPECT_TRUE(log_.has("connectTo : Warn : not connecting to this name server's own port:7325"));
}

int holderProbes = 0;
bool silentHolder(uint16_t, const char *, const char *, const ConnectOptions *, int *) {
  ++holderProbes;  // as if the connect limit passed
  return false;
}

TEST_F(RegistryTest, NewInterestProbesItsHolderOnce) {
  for (uint16_t port = 100; port < 110; ++port) exportAt("svc", "1.0", port);
  holderProbes = 0;
  smnSetConnectProc(silentHolder);
  interestAt("svc", "", 9, 1);
  smnSetConnectProc(nullptr);
  EXPECT_EQ(holderProbes, 1);
  EXPECT_EQ(smnState().interests.size(), 1u);
}

TEST_F(RegistryTest, ProbeByNameWhenNoAddress) {
  Listener live;
  EXPECT_EQ(smnCheckPort("", "localhost", live.port), 1);
  EXPECT_EQ(live.acceptAndRead(), wire::word(42));
  uint16_t dead = wire::deadPort();
  EXPECT_EQ(smnCheckPort(nullptr, "localhost", dead), 4);
  EXPECT_TRUE(
      log_.has(" FAILED connect (hostAddr:null) (hostName:localhost) (port:" + std::to_string(dead) + ")"));
}

// Probes and notifications with the real connects under a short limit.
class SideBySideTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    smnSetOutgoingLimits(500, 500);
    ASSERT_NE(silent.port, 0);
  }
  void TearDown() override {
    smnSetOutgoingLimits(0, 0);
    RegistryTest::TearDown();
  }
  zeltest::FullPort silent;
};

// The list sweep keeps what answers and drops the rest, in registry order,
// with each record's lines as when they were probed one by one.
TEST_F(SideBySideTest, ListSweepKeepsWhatAnswers) {
  Listener first, second;
  uint16_t dead = wire::deadPort();
  smnAddTuple("s", "t", "old", "1", "localhost", "", first.port, 1, 0);
  smnAddTuple("s", "t", "hush1", "1", "localhost", "", silent.port, 2, 0);
  smnAddTuple("s", "t", "gone", "1", "localhost", "", dead, 3, 0);
  smnAddTuple("s", "t", "new", "1", "localhost", "", second.port, 4, 0);
  smnAddTuple("s", "t", "hush2", "1", "localhost", "", silent.port, 5, 0);
  EXPECT_EQ(checkExports(), 2);
  std::string p1 = std::to_string(first.port), p2 = std::to_string(second.port);
  EXPECT_EQ(listed(smnState().tuples), (std::vector<std::string>{"new@" + p2, "old@" + p1}));
  EXPECT_EQ(first.acceptAndRead(), wire::word(NSP_PROBE_WORD));
  EXPECT_EQ(second.acceptAndRead(), wire::word(NSP_PROBE_WORD));
  std::string hushed = "#checkExports#REMOVING (host:localhost) (port:" + std::to_string(silent.port) +
                       ")\n";
  std::string text = log_.text();
  size_t at = text.find(hushed);
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(text.find(hushed, at + 1), std::string::npos);
  for (const std::string &line :
       {"#checkExports#OK (host:localhost) (port:" + p1 + ")\n",
        "#checkExports#OK (host:localhost) (port:" + p2 + ")\n",
        "#checkExports#REMOVING (host:localhost) (port:" + std::to_string(dead) + ")\n",
        "Successful (hostAddr:null) (hostName:localhost) (port:" + p1 + ")",
        " FAILED connect (hostAddr:null) (hostName:localhost) (port:" + std::to_string(silent.port) + ")"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

// An export notifies every matching holder, the silent ones beside the
// others, and every notified interest goes.
TEST_F(SideBySideTest, ExportNotifiesEveryHolderBesideSilentOnes) {
  Listener first, second;
  interestAt("svc", "", silent.port, 1);
  interestAt("svc", "", first.port, 0x11);
  interestAt("svc", "", silent.port, 2);
  interestAt("svc", "", second.port, 0x22);
  interestAt("other", "", first.port, 0x33);
  exportAt("svc", "1.0", 4000);
  EXPECT_EQ(first.acceptAndRead(), wire::word(0x11));
  EXPECT_EQ(second.acceptAndRead(), wire::word(0x22));
  EXPECT_FALSE(first.pending());
  EXPECT_EQ(listed(smnState().interests),
            (std::vector<std::string>{"other@" + std::to_string(first.port)}));
  std::string text = log_.text();
  size_t sent = 0;
  for (size_t at = text.find("Successfully sent notifyInterest"); at != std::string::npos;
       at = text.find("Successfully sent notifyInterest", at + 1))
    sent++;
  EXPECT_EQ(sent, 2u);
}

// The lookup's reply on the wire: type 23 with the record's fields.
struct LookupReply {
  uint32_t type = 0, length = 0;
  std::string svv, svh, addr;
  uint32_t port = 0, pid = 0, protocol = 0;
  bool complete = false;
};

LookupReply lookup(bool checkPort, bool withAddr, const char *svn, const char *pattern) {
  SocketPair pair;
  runOnBody(Body().s("ssn").s("tln").s(svn).s(pattern),
            [&](XDR *xdrs) { smnGetServiceInfo_100(xdrs, checkPort, pair.sock, withAddr); });
  wire::Reader r = replyOf(pair);
  LookupReply out;
  out.type = r.i();
  out.length = r.i();
  out.svv = r.s();
  out.svh = r.s();
  if (withAddr) out.addr = r.s();
  out.port = r.i();
  out.pid = r.i();
  out.protocol = r.i();
  out.complete = !r.failed && r.atEnd() && out.length == r.bytes.size() - 8;
  return out;
}

TEST_F(RegistryTest, LookupRepliesFoundAndNotFound) {
  exportAt("svc", "1.0", 4000, 33, "hostA", 9);
  LookupReply found = lookup(false, true, "svc", "");
  ASSERT_TRUE(found.complete);
  EXPECT_EQ(found.type, 23u);
  EXPECT_EQ(found.svv, "1.0");
  EXPECT_EQ(found.svh, "hostA");
  EXPECT_EQ(found.addr, kHost);
  EXPECT_EQ(found.port, 4000u);
  EXPECT_EQ(found.pid, 33u);
  EXPECT_EQ(found.protocol, 9u);

  // A miss has the same shape as a hit, with the marker text in the strings and zero in the
  // numbers, so one decoder serves both.
  LookupReply missing = lookup(false, true, "nothing", "");
  ASSERT_TRUE(missing.complete);
  EXPECT_EQ(missing.type, 23u);
  EXPECT_EQ(missing.svv, "smanNotFound");
  EXPECT_EQ(missing.svh, "smanNotFound");
  EXPECT_EQ(missing.addr, "smanNotFound");
  EXPECT_EQ(missing.port + missing.pid + missing.protocol, 0u);
}

TEST_F(RegistryTest, CheckPortLookupDropsEveryTupleOfDeadPort) {
  Listener older;
  uint16_t dead = wire::deadPort();
  exportAt("svc", "1.0", older.port, 1, "hostA");
  exportAt("unrelated", "1.0", dead, 2, "hostA");
  exportAt("svc", "1.1", dead, 3, "hostA");

  LookupReply first = lookup(true, false, "svc", "");
  ASSERT_TRUE(first.complete);
  EXPECT_EQ(first.svv, "smanNotFound");
  EXPECT_EQ(listed(smnState().tuples), (std::vector<std::string>{"svc@" + std::to_string(older.port)}));

  LookupReply second = lookup(true, false, "svc", "");
  EXPECT_EQ(second.svv, "1.0");
  EXPECT_EQ(second.port, older.port);
  EXPECT_EQ(older.acceptAndRead(), wire::word(42));
}

TEST_F(RegistryTest, ListSweepRemovesDeadRecords) {
  Listener live;
  uint16_t dead = wire::deadPort();
  smnAddTuple("s", "t", "live", "1", "localhost", "", live.port, 4, 5);
  smnAddTuple("s", "t", "dead", "1", "localhost", "", dead, 6, 7);

  SocketPair pair;
  smnListTuples_100(pair.sock);
  wire::Reader r = replyOf(pair);
  EXPECT_EQ(r.i(), 31u);
  EXPECT_EQ(r.i(), r.bytes.size() - 8);
  EXPECT_EQ(r.i(), 1u);
  std::vector<std::string> fields;
  for (int i = 0; i < 5; ++i) fields.push_back(r.s());
  EXPECT_EQ(fields, (std::vector<std::string>{"s", "t", "live", "1", "localhost"}));
  EXPECT_EQ(r.i(), live.port);
  EXPECT_EQ(r.i(), 4u);
  EXPECT_EQ(r.i(), 5u);
  EXPECT_TRUE(r.atEnd() && !r.failed);
  EXPECT_EQ(smnState().tuples.size(), 1u);
  EXPECT_TRUE(log_.has("#checkExports#REMOVING (host:localhost) (port:" + std::to_string(dead)));
}

TEST_F(RegistryTest, EmptyInterestListAnswersCountZero) {
  SocketPair pair;
  smnListInterests_100(pair.sock);
  wire::Reader r = replyOf(pair);
  EXPECT_EQ(r.bytes, wire::word(36) + wire::word(4) + wire::word(0));
}

// Many distinct names grow the name index several times; removals in
// scattered order must leave every other record findable, long (heap-held)
// texts included, and the first character still compared without case.
TEST_F(RegistryTest, NameIndexKeepsRecordsFindableThroughGrowthAndRemoval) {
  const int n = 300;
  auto name = [](int i) { return (i % 2 ? "service-with-a-long-name-" : "s") + std::to_string(i); };
  for (int i = 0; i < n; ++i) exportAt(name(i).c_str(), "1.0", uint16_t(1000 + i));
  exportAt(name(7).c_str(), "2.0", 999);  // same names as an earlier one
  for (int i = n - 1; i >= 0; i -= 3) smnRemoveTuplesByPort("hostA", uint16_t(1000 + i));
  for (int i = 0; i < n; ++i) {
    std::string upper = name(i);
    upper[0] = 'S';
    Tuple *t = smnFindTuple("Ssn", "tln", upper.c_str(), "^1");
    bool removed = (n - 1 - i) % 3 == 0;
    ASSERT_EQ(t == nullptr, removed) << name(i);
    if (t) {
      EXPECT_EQ(t->port, 1000 + i) << name(i);
    }
  }
  Tuple *newest = smnFindTuple("ssn", "tln", name(7).c_str(), "");
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(newest->port, 999);
  EXPECT_EQ(newest->svn, name(7));
}

}  // namespace
