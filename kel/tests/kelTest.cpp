// SPDX-License-Identifier: MIT
#include "kel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t gWall = 1000000;
int64_t gTick = 0;
int64_t fakeWall() { return gWall; }
int64_t fakeTick() { return gTick; }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

struct Pair {
  Fd a, b;
  Pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a.fd = sv[0];
    b.fd = sv[1];
  }
  void makeReadable() { ASSERT_EQ(write(b.fd, "x", 1), 1); }
};

// Records which callbacks ran, in order.
struct Log {
  std::vector<std::string> calls;
};

struct Named {
  Log *log;
  std::string name;
  bool quit;
};

void namedTimeout(void *data, int32_t) {
  auto *n = static_cast<Named *>(data);
  n->log->calls.push_back(n->name);
  if (n->quit) kelQuit();
}

void namedInput(void *data, int *, KelInputId *) {
  auto *n = static_cast<Named *>(data);
  n->log->calls.push_back(n->name);
  if (n->quit) kelQuit();
}

class KelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelSetWallClock(fakeWall);
    kelSetTickClock(fakeTick);
    alarm(60);  // a loop that never returns fails the run instead of hanging it
  }
  void TearDown() override {
    alarm(0);
    kelSetWallClock(nullptr);
    kelSetTickClock(nullptr);
  }
  // Lets `seconds` pass on both clocks and fires the loop's deadline.
  static void advance(int64_t seconds) {
    gWall += seconds;
    gTick += seconds * 1000;
    kelRunDueTimeouts();
  }
  static int32_t add(uint32_t seconds, Named *n) {
    int32_t id = 0;
    EXPECT_EQ(kelAddTimeout(&id, seconds, namedTimeout, n), KEL_OK);
    return id;
  }
};

TEST_F(KelTest, DueTimeoutsRunInDueOrderWithLatestAddedFirstOnTies) {
  Log log;
  Named a{&log, "a", false}, b{&log, "b", false}, c{&log, "c", false}, d{&log, "d", false},
      late{&log, "late", false};
  add(5, &a);
  add(5, &b);
  add(3, &d);
  add(5, &c);
  add(9, &late);
  advance(4);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"d"}));
  advance(1);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"d", "c", "b", "a"}));
  advance(4);
  EXPECT_EQ(log.calls.back(), "late");
  EXPECT_EQ(log.calls.size(), 5u);
}

TEST_F(KelTest, DelayPastTheClockLimitIsCappedAndStaysCancellable) {
  Named n{nullptr, "", false};
  uint32_t now = kelClockNow();
  int32_t capped = add(UINT32_MAX, &n);
  int32_t exact = add(UINT32_MAX - now, &n);  // sum is exactly the limit: not capped
  EXPECT_EQ(capped & 0xFFFF, 0xFFFE);
  EXPECT_EQ(exact & 0xFFFF, 0xFFFF);
  EXPECT_EQ(kelRemoveTimeout(capped), KEL_OK);
  EXPECT_EQ(kelRemoveTimeout(exact), KEL_OK);
}

TEST_F(KelTest, RemoveRejectsEveryIdentifierThatIsNotPending) {
  Log log;
  Named n{&log, "n", false};
  int32_t ran = add(1, &n);
  advance(1);
  ASSERT_EQ(log.calls.size(), 1u);
  int32_t removed = add(7, &n);
  ASSERT_EQ(kelRemoveTimeout(removed), KEL_OK);
  int32_t pending = add(7, &n);
  // A released entry goes to the back of the free list, so an identifier
  // just handed back is not at once the name of a new timeout.
  EXPECT_NE(pending >> 16, removed >> 16);

  struct Case {
    const char *what;
    int32_t id;
  } cases[] = {
      {"sentinel index", static_cast<int32_t>(3u << 16 | (pending & 0xFFFF))},
      {"index beyond the table", static_cast<int32_t>(0x7FFFu << 16 | (pending & 0xFFFF))},
      {"stale due bits", pending ^ 1},
      {"already ran", ran},
      {"already removed", removed},
      {"zero", 0},
      {"negative", -1},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(kelRemoveTimeout(c.id), KEL_REMOVE_INVALID) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Internal error: invalid timerId\n") << c.what;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(kelRemoveTimeout(pending), KEL_OK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  advance(10);
  EXPECT_EQ(log.calls.size(), 1u);
}

// A procedure that edits the table while due timeouts are running.
struct Editor {
  int32_t self = 0;
  int32_t victim = 0;
  int selfRemove = -1;
  int victimRemove = -1;
  std::vector<int32_t> added;
  Named filler{nullptr, "", false};
};

void editingTimeout(void *data, int32_t id) {
  auto *e = static_cast<Editor *>(data);
  e->self = id;
  testing::internal::CaptureStderr();
  e->selfRemove = kelRemoveTimeout(id);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Internal error: invalid timerId\n");
  e->victimRemove = kelRemoveTimeout(e->victim);
  // Enough new entries to grow (and move) the table under the running loop.
  for (int i = 0; i < 130; ++i) {
    int32_t nid = 0;
    EXPECT_EQ(kelAddTimeout(&nid, 50, namedTimeout, &e->filler), KEL_OK);
    e->added.push_back(nid);
  }
}

TEST_F(KelTest, ProcedureMayRemoveItselfOthersAndGrowTheTable) {
  Log log;
  Editor e;
  Named victim{&log, "victim", false}, after{&log, "after", false};
  e.filler.log = &log;
  add(2, &after);
  e.victim = add(2, &victim);
  int32_t id = 0;
  ASSERT_EQ(kelAddTimeout(&id, 2, editingTimeout, &e), KEL_OK);  // runs first of the three
  advance(2);
  EXPECT_EQ(e.self, id);
  EXPECT_EQ(e.selfRemove, KEL_REMOVE_INVALID);
  EXPECT_EQ(e.victimRemove, KEL_OK);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"after"}));
  for (int32_t nid : e.added) EXPECT_EQ(kelRemoveTimeout(nid), KEL_OK);
}

// Ordinary adds stop short of the reserve; reserved adds fill the rest. A
// refusal at either point is one line and changes nothing.
TEST_F(KelTest, TimerTableFullIsReportedAndChangesNothing) {
  Log log;
  Named n{&log, "", false};
  const size_t slots = INT16_MAX / 64 * 64 - 4;
  std::vector<int32_t> ids;
  auto fill = [&](int (*addFn)(int32_t *, uint32_t, KelTimeoutProc, void *)) {
    int rc = KEL_OK;
    while (rc == KEL_OK && ids.size() < 40000) {
      int32_t id = 0;
      rc = addFn(&id, 100, namedTimeout, &n);
      if (rc == KEL_OK) ids.push_back(id);
    }
    return rc;
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(fill(kelAddTimeout), KEL_TABLE_FULL);
  EXPECT_EQ(ids.size(), slots - KEL_TIMER_RESERVE);
  EXPECT_EQ(fill(kelAddReservedTimeout), KEL_TABLE_FULL);
  EXPECT_EQ(ids.size(), slots);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
  // Freed slots are counted back: the reserve is whole again once the
  // ordinary timers are gone.
  for (size_t i = 0; i < KEL_TIMER_RESERVE; i++) ASSERT_EQ(kelRemoveTimeout(ids[i]), KEL_OK);
  ids.erase(ids.begin(), ids.begin() + KEL_TIMER_RESERVE);
  testing::internal::CaptureStderr();
  int32_t id = 0;
  EXPECT_EQ(kelAddTimeout(&id, 100, namedTimeout, &n), KEL_TABLE_FULL);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(kelAddReservedTimeout(&id, 100, namedTimeout, &n), KEL_OK);
  ids.push_back(id);
  for (int32_t each : ids) ASSERT_EQ(kelRemoveTimeout(each), KEL_OK);
  // Timers that ran give their slots back as well.
  ids.clear();
  testing::internal::CaptureStderr();
  EXPECT_EQ(fill(kelAddTimeout), KEL_TABLE_FULL);
  testing::internal::GetCapturedStderr();
  advance(100);
  EXPECT_EQ(log.calls.size(), ids.size());
  ids.clear();
  testing::internal::CaptureStderr();
  EXPECT_EQ(fill(kelAddTimeout), KEL_TABLE_FULL);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ids.size(), slots - KEL_TIMER_RESERVE);
  for (int32_t each : ids) ASSERT_EQ(kelRemoveTimeout(each), KEL_OK);
  EXPECT_EQ(kelAddTimeout(nullptr, 1, nullptr, &n), KEL_BAD_ARGS);
}

TEST_F(KelTest, AddInputRejectsBadArgumentsAndReportsAClosedSocket) {
  Pair p;
  KelInputId id = nullptr;
  EXPECT_EQ(kelAddInput(nullptr, p.a.fd, namedInput, nullptr), KEL_BAD_ARGS);
  EXPECT_EQ(kelAddInput(&id, -1, namedInput, nullptr), KEL_BAD_ARGS);
  EXPECT_EQ(kelAddInput(&id, p.a.fd, nullptr, nullptr), KEL_BAD_ARGS);
  EXPECT_EQ(id, nullptr);

  ASSERT_EQ(kelAddInput(&id, p.b.fd, namedInput, nullptr), KEL_OK);  // poller now exists
  kelCancelInput(id);
  int closedFd = dup(p.a.fd);
  ASSERT_GE(closedFd, 0);
  close(closedFd);
  KelInputId first = nullptr;
  EXPECT_EQ(kelAddInput(&first, closedFd, namedInput, nullptr), KEL_ARM_FAILED);
  ASSERT_NE(first, nullptr);
  // The record stays: a socket that later gets the number is armed on it.
  Fd reused(dup2(p.a.fd, closedFd));
  ASSERT_EQ(reused.fd, closedFd);
  KelInputId second = nullptr;
  EXPECT_EQ(kelAddInput(&second, reused.fd, namedInput, nullptr), KEL_OK);
  EXPECT_EQ(second, first);
  kelCancelInput(second);
}

TEST_F(KelTest, ReRegistrationReplacesTheHandler) {
  Log log;
  Named oldH{&log, "old", true}, newH{&log, "new", true};
  Pair p;
  KelInputId id1 = nullptr, id2 = nullptr;
  ASSERT_EQ(kelAddInput(&id1, p.a.fd, namedInput, &oldH), KEL_OK);
  ASSERT_EQ(kelAddInput(&id2, p.a.fd, namedInput, &newH), KEL_OK);
  EXPECT_EQ(id1, id2);
  p.makeReadable();
  EXPECT_EQ(kelMainLoop(), 0);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"new"}));
  kelCancelInput(id1);
}

// Socket handler that drives the tick clock through the 250 ms wait.
struct Stepper {
  Log *log;
  std::vector<int64_t> ticks;  // tick to set on each call
  size_t call = 0;
};

void steppingInput(void *data, int *, KelInputId *) {
  auto *s = static_cast<Stepper *>(data);
  s->log->calls.push_back("socket");
  if (s->call < s->ticks.size()) gTick = s->ticks[s->call++];
}

TEST_F(KelTest, SocketsBeforeTimerAndOverdueTimeoutsWaitTheShortDelay) {
  struct Case {
    const char *what;
    std::vector<int64_t> ticks;  // the socket stays readable, one call per turn
    std::vector<std::string> expected;
  } cases[] = {
      {"due in the first turn", {250}, {"socket", "timer"}},
      {"not before 250 ms", {249, 250}, {"socket", "socket", "timer"}},
  };
  for (const Case &c : cases) {
    Log log;
    Stepper s{&log, c.ticks};
    Named timer{&log, "timer", true};
    Pair p;
    p.makeReadable();
    gTick = 0;
    int32_t tid = 0;
    ASSERT_EQ(kelAddTimeout(&tid, 0, namedTimeout, &timer), KEL_OK);
    EXPECT_TRUE(log.calls.empty()) << c.what;  // never inside kelAddTimeout
    KelInputId id = nullptr;
    ASSERT_EQ(kelAddInput(&id, p.a.fd, steppingInput, &s), KEL_OK);
    EXPECT_EQ(kelMainLoop(), 0);
    EXPECT_EQ(log.calls, c.expected) << c.what;
    kelCancelInput(id);
  }
}

struct Canceller {
  Log *log;
  KelInputId ids[2];
};

void cancellingInput(void *data, int *, KelInputId *) {
  auto *c = static_cast<Canceller *>(data);
  c->log->calls.push_back("socket");
  kelCancelInput(c->ids[0]);
  kelCancelInput(c->ids[1]);
}

TEST_F(KelTest, CancelledInputIsNotDispatchedEvenFromTheSameWait) {
  Log log;
  Canceller c{&log, {nullptr, nullptr}};
  Named timer{&log, "timer", true};
  Pair p1, p2;
  p1.makeReadable();
  p2.makeReadable();
  ASSERT_EQ(kelAddInput(&c.ids[0], p1.a.fd, cancellingInput, &c), KEL_OK);
  ASSERT_EQ(kelAddInput(&c.ids[1], p2.a.fd, cancellingInput, &c), KEL_OK);
  gTick = 0;
  add(0, &timer);
  gTick = 1000;  // the timer ends the loop in the same turn, after the sockets
  EXPECT_EQ(kelMainLoop(), 0);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"socket", "timer"}));
}

// Records each report with what kelReportsLeft and kelReportsAhead said.
struct Looker {
  Log *log;
  std::string name;
  std::vector<std::vector<std::string>> listed;  // by every Looker, in call order
  std::vector<int> left;
};

void lookingInput(void *data, int *, KelInputId *) {
  auto *l = static_cast<Looker *>(data);
  void *ahead[8];
  int n = kelReportsAhead(lookingInput, ahead, 8);
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(static_cast<Looker *>(ahead[i])->name);
  l->log->calls.push_back(l->name);
  l->listed.push_back(names);
  l->left.push_back(kelReportsLeft());
}

TEST_F(KelTest, ReportsLeftAndAheadDescribeTheRestOfTheWait) {
  Log log;
  Looker looks[3] = {{&log, "a", {}, {}}, {&log, "b", {}, {}}, {&log, "c", {}, {}}};
  Named other{&log, "other", false}, timer{&log, "timer", true};
  Pair pairs[4];
  KelInputId ids[4];
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(kelAddInput(&ids[i], pairs[i].a.fd, lookingInput, &looks[i]), KEL_OK);
  ASSERT_EQ(kelAddInput(&ids[3], pairs[3].a.fd, namedInput, &other), KEL_OK);
  for (Pair &p : pairs) p.makeReadable();
  gTick = 0;
  add(0, &timer);
  gTick = 1000;  // one wait reports the four sockets, then the timer ends the loop
  EXPECT_EQ(kelMainLoop(), 0);
  ASSERT_EQ(log.calls.size(), 5u);
  EXPECT_EQ(log.calls.back(), "timer");
  // The first looker lists the lookers after it (not the other handler's
  // socket); the later ones, listed already, list nothing.
  std::vector<std::string> later;
  bool first = true;
  for (size_t i = 0; i < 4; ++i) {
    Looker *l = nullptr;
    for (Looker &k : looks)
      if (k.name == log.calls[i]) l = &k;
    if (!l) continue;
    EXPECT_EQ(l->left.at(0), int(3 - i));
    if (first) {
      for (size_t j = i + 1; j < 4; ++j)
        if (log.calls[j] != "other") later.push_back(log.calls[j]);
      EXPECT_EQ(l->listed.at(0), later);
      first = false;
    } else {
      EXPECT_TRUE(l->listed.at(0).empty());
    }
  }
  void *ahead[1];
  EXPECT_EQ(kelReportsAhead(lookingInput, ahead, 1), 0);  // outside a handler
  EXPECT_EQ(kelReportsLeft(), 0);
  for (KelInputId id : ids) kelCancelInput(id);
}

// Reads each byte; the first report brings the next byte at once (caught
// while the loop spins), the second brings one only after the spin is
// over (the loop must sleep and wake for it), the third quits.
struct Spinner {
  Pair *pair = nullptr;
  int reports = 0;
  std::thread later;
};

void spinningInput(void *data, int *fd, KelInputId *) {
  auto *s = static_cast<Spinner *>(data);
  char b;
  ASSERT_EQ(read(*fd, &b, 1), 1);
  switch (++s->reports) {
    case 1: s->pair->makeReadable(); break;
    case 2:
      s->later = std::thread([s] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s->pair->makeReadable();
      });
      break;
    default: kelQuit();
  }
}

TEST_F(KelTest, ASpinningWaitDispatchesWhatComesDuringAndAfterTheSpin) {
  Pair p;
  Spinner s;
  s.pair = &p;
  KelInputId id;
  kelSetSpin(1000);
  ASSERT_EQ(kelAddInput(&id, p.a.fd, spinningInput, &s), KEL_OK);
  p.makeReadable();
  EXPECT_EQ(kelMainLoop(), 0);
  kelSetSpin(0);
  s.later.join();
  EXPECT_EQ(s.reports, 3);
  kelCancelInput(id);
}

struct Nester {
  Log *log;
  Named *quitTimer;
  int calls = 0;
};

struct NestingSocket {
  Nester *shared;
  std::string name;
};

// Never reads its socket, so the socket stays readable throughout. The
// first call runs a loop of its own; later calls end the loop they run in.
void nestingInput(void *data, int *, KelInputId *) {
  auto *s = static_cast<NestingSocket *>(data);
  Nester *n = s->shared;
  n->log->calls.push_back(s->name);
  if (++n->calls > 1) {
    kelQuit();
    return;
  }
  gTick = 0;
  int32_t id = 0;
  EXPECT_EQ(kelAddTimeout(&id, 0, namedTimeout, n->quitTimer), KEL_OK);
  gTick = 1000;
  EXPECT_EQ(kelMainLoop(), 0);
  n->log->calls.push_back("nested loop ended");
}

// Both sockets are reported by the first wait. While the first handler runs
// a loop of its own, neither its socket nor the one whose report waits in
// the outer batch is dispatched again; both are watched again afterwards.
TEST_F(KelTest, ReportedSocketsWaitOutALoopRunFromAHandlerAndAreWatchedAgainAfter) {
  Log log;
  Named timer{&log, "timer", true};
  Nester n{&log, &timer};
  NestingSocket s1{&n, "one"}, s2{&n, "two"};
  Pair p1, p2;
  p1.makeReadable();
  p2.makeReadable();
  KelInputId id1 = nullptr, id2 = nullptr;
  ASSERT_EQ(kelAddInput(&id1, p1.a.fd, nestingInput, &s1), KEL_OK);
  ASSERT_EQ(kelAddInput(&id2, p2.a.fd, nestingInput, &s2), KEL_OK);
  EXPECT_EQ(kelMainLoop(), 0);  // the quit in the inner loop ends this one too
  ASSERT_EQ(log.calls.size(), 3u);
  EXPECT_EQ(log.calls[1], "timer");
  EXPECT_EQ(log.calls[2], "nested loop ended");
  for (int round = 0; round < 2; ++round) EXPECT_EQ(kelMainLoop(), 0);
  ASSERT_EQ(log.calls.size(), 5u);
  EXPECT_NE(log.calls[3], "timer");
  EXPECT_NE(log.calls[4], "timer");
  kelCancelInput(id1);
  kelCancelInput(id2);
}

struct Writer {
  Pair *p;
  Log *log;
};

void writingTimeout(void *data, int32_t) {
  auto *w = static_cast<Writer *>(data);
  w->log->calls.push_back("timer");
  w->p->makeReadable();
}

TEST_F(KelTest, OutputWatchRunsOnceAndKeepsTheInputWatch) {
  Log log;
  Named out{&log, "out", false}, in{&log, "in", true};
  Pair p;
  Writer w{&p, &log};
  KelInputId id = nullptr;
  ASSERT_EQ(kelAddInput(&id, p.a.fd, namedInput, &in), KEL_OK);
  ASSERT_EQ(kelWatchOutput(id, namedInput, &out), KEL_OK);
  // The socket can take data at once; the input watch must survive that
  // report and fire when the timer makes the socket readable.
  gTick = 0;
  int32_t tid = 0;
  ASSERT_EQ(kelAddTimeout(&tid, 0, writingTimeout, &w), KEL_OK);
  gTick = 1000;
  EXPECT_EQ(kelMainLoop(), 0);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"out", "timer", "in"}));
  kelCancelInput(id);
  EXPECT_EQ(kelWatchOutput(id, namedInput, &out), KEL_ARM_FAILED);
}

struct Replier {
  Log *log;
  Named out;
};

// Reads the request and, as a server with a full send buffer would, asks to
// be told when the socket can take the rest.
void replyingInput(void *data, int *socket, KelInputId *id) {
  auto *r = static_cast<Replier *>(data);
  char c;
  EXPECT_EQ(read(*socket, &c, 1), 1);
  r->log->calls.push_back("in");
  EXPECT_EQ(kelWatchOutput(*id, namedInput, &r->out), KEL_OK);
}

TEST_F(KelTest, OutputWatchAskedForByTheInputHandlerSurvivesTheReArm) {
  Log log;
  Replier r{&log, Named{&log, "out", true}};
  Pair p;
  p.makeReadable();
  KelInputId id = nullptr;
  ASSERT_EQ(kelAddInput(&id, p.a.fd, replyingInput, &r), KEL_OK);
  EXPECT_EQ(kelMainLoop(), 0);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"in", "out"}));
  kelCancelInput(id);
}

int gSlotCalls = 0;
int slotLoop() { return ++gSlotCalls, 42; }
int slotRemove(int32_t id) { return ++gSlotCalls, id == 7 ? 43 : 44; }

TEST_F(KelTest, ReplacementTableRedirectsAndReportsMissingSlots) {
  KelOps ops{slotLoop, nullptr, nullptr, nullptr, slotRemove};
  kelSetReplacementTable(&ops);
  int32_t tid = 0;
  KelInputId id = nullptr;
  EXPECT_EQ(kelMainLoop(), 42);
  EXPECT_EQ(kelRemoveTimeout(7), 43);
  EXPECT_EQ(kelAddInput(&id, 0, namedInput, nullptr), KEL_NO_SLOT);
  EXPECT_EQ(kelAddTimeout(&tid, 1, namedTimeout, nullptr), KEL_NO_SLOT);
  kelSetReplacementTable(nullptr);
  EXPECT_EQ(gSlotCalls, 2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(kelRemoveTimeout(7), KEL_REMOVE_INVALID);
  testing::internal::GetCapturedStderr();
}

}  // namespace
