// SPDX-License-Identifier: MIT
// A board yielding to another: this process's board (driven through its
// procedures, as in the other board tests) hands its patterns to a real
// zelMsgServer of the session, the way its displaced handler does when the
// name server lists a newer board on another host. Inside a private network
// namespace (the survivor exports itself to a name server on port 7325).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bbFixture.h"
#include "support/process.h"
#include "vyncpp.h"

namespace {

using V = std::vector<std::string>;

const char kSession[] = "yieldtest";

bool await(const std::function<bool()> &done, int ms = 20000) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Calls of the yield that fail (with `failWith`, before they reach the
// other board) `failures` times once `allowed` calls went through
// (negative: none fails); and the connections the yield made.
int callsAllowed = -1, callsMade = 0, failures = 0, failWith = VYNC_TIMEOUT, connects = 0;
int countingCall(VyncClient *client, const char *procedure, VynValue args, int timeoutMs,
                 VynValue *result) {
  if (callsAllowed >= 0 && callsMade >= callsAllowed && failures > 0) {
    --failures;
    return failWith;
  }
  ++callsMade;
  return vyncCall(client, procedure, args, timeoutMs, result);
}
int countingConnect(VyncClient **out, const char *host, int port, const VyncConnectOptions *options) {
  ++connects;
  return vyncConnectTo(out, host, port, options);
}
void failCalls(int allowed, int code, int times) {
  callsAllowed = allowed;
  callsMade = 0;
  failWith = code;
  failures = times;
  connects = 0;
}

class Yield : public BoardTest {
 protected:
  static void SetUpTestSuite() {
    setenv("ZEL_SESSION", kSession, 1);
    nameServer = new zeltest::Child();
    survivor = new zeltest::Child();
    ASSERT_TRUE(nameServer->start({zeltest::binPath("zelNameServer"), "-noDaemonize"}));
    ASSERT_TRUE(nameServer->awaitPort(7325));
    ASSERT_TRUE(survivor->start({zeltest::binPath("zelMsgServer"), "-noDaemonize"}));
    ASSERT_TRUE(await([] { return vynIsExported("zelMsgServer", "BB", "v1.0", kSession, &port) != 0; }));
    VyncClient *c = nullptr;
    ASSERT_EQ(VYNC_OK, vyncConnectTo(&c, "127.0.0.1", port, nullptr));
    observer = c;
  }
  static void TearDownTestSuite() {
    if (observer) vyncDisconnect(observer);
    delete survivor;
    delete nameServer;
  }
  void SetUp() override {
    BoardTest::SetUp();
    ASSERT_NE(nullptr, observer);
    failCalls(-1, VYNC_TIMEOUT, 0);
    bbHooks().call = countingCall;
    bbHooks().connectTo = countingConnect;
  }

  // The survivor's patterns that match `query`, in the order it got them.
  static V survivorHolds(const std::string &query) {
    vyn::Value q(parseValue(query));
    vyn::Value args(vynNCons(q.release()));
    vyn::Value reply;
    EXPECT_EQ(VYNC_OK, vyn::call(observer, "readAll", args.get(), 10000, &reply));
    V out;
    for (VynValue m = reply.get(); vynConsp(m); m = vynCdr(m)) out.push_back(vynToText(vynCar(m)));
    std::reverse(out.begin(), out.end());  // readAll gives the newest first
    return out;
  }
  static void survivorCall(const char *procedure, const V &args) {
    VynValue list = nullptr;
    for (auto a = args.rbegin(); a != args.rend(); ++a) list = vynCons(parseValue(*a), list);
    vyn::Value owned(list);
    EXPECT_EQ(VYNC_OK, vyn::call(observer, procedure, owned.get(), 10000, nullptr));
  }

  static zeltest::Child *nameServer, *survivor;
  static VyncClient *observer;
  static int port;
};

zeltest::Child *Yield::nameServer = nullptr;
zeltest::Child *Yield::survivor = nullptr;
VyncClient *Yield::observer = nullptr;
int Yield::port = 0;

// What the yielding board holds, kept beside it by the test.
struct Model {
  V kept;     // put and replace patterns on the board, in arrival order
  V waiting;  // dput patterns whose timers have not fired, in arming order
  size_t pputs = 0;
  // Takes the oldest kept pattern equal to `text`, as get does in one bucket.
  bool take(const std::string &text) {
    auto at = std::find(kept.begin(), kept.end(), text);
    if (at == kept.end()) return false;
    kept.erase(at);
    return true;
  }
};

// Many rounds of puts, pputs, delayed puts (some fired), replaces and gets,
// then a yield that meets a fault first in most rounds: a board it cannot
// reach, or a call that fails part way. Every pattern kept and not taken
// ends up on the survivor exactly once, after the survivor's own, in the
// order the yielding board got them; nothing stays behind but the pputs.
TEST_F(Yield, EveryKeptPatternEndsOnTheSurvivorOnceAndInOrder) {
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    bbInitState();
    timers.clear();
    exits.clear();
    takeReplies();
    std::mt19937 random(static_cast<unsigned>(round));
    const std::string r = "r" + std::to_string(round);
    auto pattern = [&](const char *kind, int i) {
      return "(" + r + " " + kind + " " + std::to_string(i) + ")";
    };
    V own;
    for (int i = 0; i < 3; ++i) {
      own.push_back(pattern("own", i));
      survivorCall("put", {own.back()});
    }
    Model m;
    int n = 0;
    for (int step = 0; step < 40; ++step) {
      int client = 1 + static_cast<int>(random() % 2);
      switch (random() % 8) {
        case 0:
        case 1:
        case 2:
          m.kept.push_back(pattern("put", n++));
          call(bbf_Put, client, {m.kept.back()});
          break;
        case 3:
          call(bbf_ProcessPut, 2, {pattern("pput", n++)});
          ++m.pputs;
          break;
        case 4:
          m.waiting.push_back(pattern("dput", n++));
          call(bbf_DelayedPut, client, {m.waiting.back(), "0"});
          break;
        case 5: {  // replace one put (or none) by a new pattern
          std::string old = pattern("put", n ? static_cast<int>(random() % n) : 0);
          m.take(old);
          m.kept.push_back(pattern("repl", n++));
          call(bbf_Replace, client, {old, m.kept.back()});
          break;
        }
        case 6: {
          std::string taken = pattern("put", n ? static_cast<int>(random() % n) : 0);
          m.take(taken);
          call(bbf_Get, client, {taken});
          break;
        }
        case 7:  // the delayed puts so far reach the board
          fireTimers();
          m.kept.insert(m.kept.end(), m.waiting.begin(), m.waiting.end());
          m.waiting.clear();
          break;
      }
    }
    m.waiting.push_back(pattern("dput", n++));  // at least one still waits
    call(bbf_DelayedPut, 1, {m.waiting.back(), "0"});
    takeReplies();
    ASSERT_EQ(m.kept.size(), bbStoredPutCount());
    ASSERT_EQ(m.waiting.size(), bbWaitingDelayedCount());
    const size_t all = m.kept.size() + m.waiting.size();

    std::string why;
    switch (round % 4) {
      case 1:  // nobody listens there: everything stays
        EXPECT_EQ(BB_YIELD_UNREACHABLE, bbYieldTo("nowhere", "127.0.0.1", 1, &why));
        EXPECT_NE(std::string::npos, why.find("127.0.0.1:1: ")) << why;
        EXPECT_NE(std::string::npos, why.find("nowhere:1: ")) << why;
        EXPECT_EQ(m.kept.size(), bbStoredPutCount());
        EXPECT_EQ(m.waiting.size(), bbWaitingDelayedCount());
        break;
      case 2: {  // a call is not answered: what went over is gone from here
        int allowed = static_cast<int>(random() % (all + 1));
        failCalls(allowed, VYNC_TIMEOUT, 1);
        EXPECT_EQ(all == static_cast<size_t>(allowed) ? BB_YIELD_DONE : BB_YIELD_FAILED,
                  bbYieldTo("here", "127.0.0.1", port, &why));
        EXPECT_EQ(all - allowed, bbStoredPutCount() + bbWaitingDelayedCount()) << why;
        EXPECT_EQ(1, connects);
        break;
      }
      case 3: {  // refused or cut off once, or twice, among the delayed ones
        const int code = round % 8 == 3 ? VYNC_REMOTE_ERROR : VYNC_CONN_LOST;
        const int times = round % 16 < 8 ? 1 : 2;
        int allowed = static_cast<int>(m.kept.size());
        failCalls(allowed, code, times);
        bool through = times == 1;
        EXPECT_EQ(through ? BB_YIELD_DONE : BB_YIELD_FAILED, bbYieldTo("here", "127.0.0.1", port, &why));
        EXPECT_EQ(through ? 0 : all - allowed, bbStoredPutCount() + bbWaitingDelayedCount()) << why;
        EXPECT_EQ(2, connects) << "one new connection after the first failure";
        break;
      }
    }
    failCalls(-1, VYNC_TIMEOUT, 0);
    EXPECT_TRUE(exits.empty());
    // Round 4: no address, so by host name alone.
    const std::string host = round == 4 ? "localhost" : "here";
    captureLog();
    testing::internal::CaptureStderr();
    bbOnDisplaced(nullptr, host.c_str(), round == 4 ? "" : "127.0.0.1", port);
    EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "the exit line says it all";
    EXPECT_NE(std::string::npos,
              logText().find("#bbOnDisplaced# yielded to " + host + ":" + std::to_string(port) + "\n"))
        << logText();
    bbSetLogFile(nullptr);
    EXPECT_EQ((std::vector<int>{0}), exits);
    EXPECT_EQ(0u, bbStoredPutCount());
    EXPECT_EQ(0u, bbWaitingDelayedCount());
    fireTimers();  // the moved delayed puts' timers find nothing here
    EXPECT_EQ(m.pputs, bbStoredCount()) << "pput patterns stay with their owners";

    V expected = own;
    expected.insert(expected.end(), m.kept.begin(), m.kept.end());
    // The delayed puts arrive on the survivor with no delay left: after
    // the rest, in any order among themselves.
    V late = m.waiting;
    std::sort(late.begin(), late.end());
    V got;
    ASSERT_TRUE(await([&] {
      got = survivorHolds("(" + r + " ?kind ?n)");
      return got.size() >= expected.size() + late.size();
    })) << got.size();
    ASSERT_EQ(expected.size() + late.size(), got.size());
    EXPECT_EQ(expected, V(got.begin(), got.begin() + static_cast<long>(expected.size())));
    V arrivedLate(got.begin() + static_cast<long>(expected.size()), got.end());
    std::sort(arrivedLate.begin(), arrivedLate.end());
    EXPECT_EQ(late, arrivedLate);
  }
}

// A variable in a kept pattern is still a variable on the survivor, and a
// delayed put keeps what is left of its delay.
TEST_F(Yield, VariablesAndDelaysGoOverAsTheyAre) {
  call(bbf_Put, 1, {"(vars ?x tail)"});
  call(bbf_DelayedPut, 1, {"(later 1)", "2"});
  auto armed = std::chrono::steady_clock::now();
  std::string why;
  ASSERT_EQ(BB_YIELD_DONE, bbYieldTo("here", "127.0.0.1", port, &why)) << why;
  EXPECT_EQ((V{"(vars 7 tail)"}), survivorHolds("(vars 7 ?t)"));
  EXPECT_EQ((V{"(vars \"s\" tail)"}), survivorHolds("(vars \"s\" ?t)"));
  EXPECT_EQ(V{}, survivorHolds("(later ?n)")) << "not before its delay";
  ASSERT_TRUE(await([] { return survivorHolds("(later ?n)") == V{"(later 1)"}; }));
  EXPECT_GE(std::chrono::steady_clock::now() - armed, std::chrono::seconds(1));
  survivorCall("removeAll", {"(vars ?a ?b)"});
  survivorCall("removeAll", {"(later ?n)"});
}

// Nothing to hand over: the yield still needs the other board to answer
// before the board ends.
TEST_F(Yield, EmptyBoardEndsOnlyWhenTheOtherAnswers) {
  call(bbf_ProcessPut, 1, {"(mine 1)"});
  testing::internal::CaptureStderr();
  bbOnDisplaced(nullptr, "nowhere", "127.0.0.1", 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0u, err.find("zelMsgServer: cannot yield to nowhere:1 yet (")) << err;
  EXPECT_NE(std::string::npos, err.find("trying again at the next re-check")) << err;
  EXPECT_TRUE(exits.empty());
  testing::internal::CaptureStderr();
  bbOnDisplaced(nullptr, "here", "127.0.0.1", port);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ((std::vector<int>{0}), exits);
}

}  // namespace
