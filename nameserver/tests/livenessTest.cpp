// SPDX-License-Identifier: MIT
// The idle decision and the activity check under an injected clock.
#include "support.h"

namespace {

// The time fakeClock reports. It moves only when a test assigns it and its value carries over
// between tests, so set it before each check.
int64_t fakeNow = 0;
int64_t fakeClock() { return fakeNow; }

// Records the address and name of every probe and lets it succeed over a
// socket pair, so no record is dropped.
std::vector<std::pair<std::string, std::string>> probes;
// Far ends of the probes' socket pairs, held open until TearDown so that a probe word written to
// the near end does not meet a closed peer.
std::vector<int> probePeers;
bool recordProbe(uint16_t, const char *addr, const char *name, const ConnectOptions *, int *sock) {
  // A null address or name becomes "none", since a std::string cannot be built from a null
  // pointer.
  probes.emplace_back(addr ? addr : "none", name ? name : "none");
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  probePeers.push_back(fds[1]);
  *sock = fds[0];
  return true;
}

// The limit is exclusive: with last activity at 1000, an empty registry is kept at 4600 and
// expires at 4601. One that holds records stays even after 1000000.
TEST(Idle, DecisionAtTheLimit) {
  struct Case {
    int64_t now, last;
    bool empty, expired;
  } cases[] = {
      {1000 + 3600, 1000, true, false},
      {1000 + 3601, 1000, true, true},
      {43200, 0, true, true},
      {1000000, 0, false, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(smnIdleExpired(c.now, c.last, c.empty), c.expired) << c.now << " " << c.last;
}

class ActivityCheck : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    smnSetClock(fakeClock);
    smnState().lastActivity = 1000;
    // Starts at zero so that a nonzero id afterwards proves the check armed its next timer.
    smnState().activityTimerId = 0;
  }
  void TearDown() override {
    smnSetClock(nullptr);
    smnSetConnectProc(nullptr);
    for (int fd : probePeers) close(fd);
    probePeers.clear();
    // A timer left armed would outlive the test that caused it.
    if (smnState().activityTimerId) kelRemoveTimeout(smnState().activityTimerId);
    RegistryTest::TearDown();
  }
};

TEST_F(ActivityCheck, EmptyServerEndsOnlyAfterTheIdleLimit) {
  fakeNow = 1000 + 3600;
  smnCheckActivity(nullptr, 0);
  EXPECT_NE(smnState().activityTimerId, 0);
  fakeNow = 1000 + 3601;
  // The exit happens in a child process, so the test binary itself carries on.
  EXPECT_EXIT(smnCheckActivity(nullptr, 0), ::testing::ExitedWithCode(0), "");
}

TEST_F(ActivityCheck, LiveRegistrationKeepsServerAlive) {
  wire::Listener live;
  // The name does not resolve: the check must probe the recorded address.
  smnAddTuple("s", "t", "v", "1", "no-such-host.invalid", "127.0.0.1", live.port, 1, 0);
  smnAddTuple("s", "t", "gone", "1", "no-such-host.invalid", "127.0.0.1", wire::deadPort(), 2, 0);
  // Far past the idle limit, so only the live record can keep the server running.
  fakeNow = 1000000;
  smnCheckActivity(nullptr, 0);
  EXPECT_EQ(live.acceptAndRead(), wire::word(42));
  ASSERT_EQ(smnState().tuples.size(), 1u);
  EXPECT_EQ(smnState().tuples.records().front()->svn, "v");
  EXPECT_NE(smnState().activityTimerId, 0);
  EXPECT_TRUE(log_.has(
      "#smnCheckActivity#OK (host:no-such-host.invalid) (port:" + std::to_string(live.port) + ")\n"));
}

// The list sweeps go by host name only; the activity check uses the
// recorded address when there is one.
TEST_F(ActivityCheck, SweepsChooseAddressOrName) {
  smnSetConnectProc(recordProbe);
  smnAddTuple("s", "t", "a", "1", "hostA", "10.0.0.1", 1, 1, 0);
  smnAddTuple("s", "t", "b", "1", "hostB", "", 2, 2, 0);
  smnAddInterest("s", "t", "w", "", "holder", "10.0.0.9", 3, 3, 0);
  fakeNow = 1000;
  typedef std::vector<std::pair<std::string, std::string>> Probes;
  struct Case {
    const char *name;
    void (*sweep)();
    // Newest record first, hence hostB before hostA.
    Probes expected;
  } cases[] = {
      {"checkExports", [] { checkExports(); }, {{"none", "hostB"}, {"none", "hostA"}}},
      {"checkInterests", [] { checkInterests(); }, {{"none", "holder"}}},
      {"smnCheckActivity",
       [] { smnCheckActivity(nullptr, 0); },
       {{"none", "hostB"}, {"10.0.0.1", "hostA"}, {"10.0.0.9", "holder"}}},
  };
  for (const Case &c : cases) {
    // The list is global and would otherwise still hold the previous sweep's probes.
    probes.clear();
    c.sweep();
    EXPECT_EQ(probes, c.expected) << c.name;
  }
  // Every probe succeeded, so all three sweeps saw the same records.
  EXPECT_EQ(smnState().tuples.size() + smnState().interests.size(), 3u);
}

// The registry is not empty when the check begins, so the exit shows that dead records are dropped
// before the idle decision is made.
TEST_F(ActivityCheck, DeadRecordsAreSweptThenServerEnds) {
  smnAddTuple("s", "t", "v", "1", "h", "127.0.0.1", wire::deadPort(), 1, 0);
  smnAddInterest("s", "t", "w", "", "h", "127.0.0.1", wire::deadPort(), 1, 0);
  fakeNow = 1000 + 3601;
  EXPECT_EXIT(smnCheckActivity(nullptr, 0), ::testing::ExitedWithCode(0), "");
}

}  // namespace
