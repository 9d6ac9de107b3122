// SPDX-License-Identifier: MIT
// Client counting, the exit sequence and the administrative procedures.
#include "bbFixture.h"
#include "support/plantedFile.h"
#include "support/tempDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

using V = std::vector<std::string>;

// Runs the board's client counting, exit timers and administrative procedures inside the test
// process. Connects and departures go straight to clientStateHandler, and procedures are called as
// functions with a client id and arguments in text form. Results are read back from what the
// fixture collects: exit statuses, armed timers, replies and log text. An exit is only recorded,
// so a test goes on after it, and a timer runs when the test calls fireTimers. Debug adds real log
// files on top of this, while the SessionLock test at the end uses no fixture and works on real
// folders.
class Life : public BoardTest {
 protected:
  void connect(int id) { clientStateHandler(id, VYN_CLIENT_CONNECTED); }
  void leave(int id) { clientStateHandler(id, VYN_CLIENT_GONE); }
  // One client puts a kind-2 pattern and leaves: the exit sequence runs.
  void startExitSequence() {
    connect(1);
    call(bbf_Put, 1, {"(keep 1)"});
    leave(1);
    // Exactly one timer may exist here, because callers take timers[0] to be the exit timer. A
    // failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(1u, timers.size());
    ASSERT_TRUE(bbLifetime().exitPending);
  }
};

TEST_F(Life, LastClientLeavingWithoutPutPatternsExitsAtOnce) {
  captureLog();
  connect(1);
  connect(2);
  call(bbf_ProcessPut, 1, {"(mine 1)"});
  call(bbf_Put, 2, {"(gone 1)"});
  // The get takes client 2's put back out, so when the count goes 2, 1, 0 no put pattern is left
  // to hold the exit back.
  call(bbf_Get, 2, {"(gone 1)"});
  leave(2);
  EXPECT_TRUE(exits.empty());
  leave(1);  // its pput pattern goes first, so nothing keeps the server
  EXPECT_EQ((std::vector<int>{0}), exits);
  EXPECT_TRUE(timers.empty());
  // The space before the newline belongs to the expected text; the line logged by the timer path
  // has none.
  EXPECT_NE(std::string::npos, logText().find("#clientExit# exiting zelMsgServer \n"));
}

TEST_F(Life, PutPatternStartsTheExitTimeout) {
  captureLog();
  startExitSequence();
  // 600 seconds is the timeout of a board on which none was set, the same value getExitTimeout
  // reports.
  EXPECT_EQ(600u, timers[0].seconds);
  EXPECT_TRUE(exits.empty());
  EXPECT_NE(std::string::npos,
            logText().find("#clientExit#Patterns exist in bulletin board. Exit sequence for "
                           "zelMsgServer started\n"));
  connect(2);  // a connection alone does not stop the exit
  fireTimers();
  EXPECT_EQ((std::vector<int>{0}), exits);
  EXPECT_NE(std::string::npos, logText().find("#timeoutFunc# exiting zelMsgServer\n"));
}

// A delayed put that has not come due counts as a reason to wait, just like a stored pattern.
TEST_F(Life, WaitingDelayedPutStartsTheExitTimeout) {
  connect(1);
  call(bbf_DelayedPut, 1, {"(later 1)", "30"});
  leave(1);
  EXPECT_TRUE(exits.empty());
  ASSERT_EQ(2u, timers.size());  // the delayed put and the exit timer
  EXPECT_EQ(600u, timers[1].seconds);
}

// Each row gets a pending exit, one procedure call from client 2, and then the exit timer. The
// call itself is what cancels: a get of "(none)" finds nothing and still stops the exit, while
// reset, dump, debug and unregClause let it go ahead.
TEST_F(Life, WhichProceduresCancelThePendingExit) {
  struct Case {
    int (*fn)(int, VynValue[]);
    V args;
    bool cancels;
  } cases[] = {
      {bbf_Send, {"(x)"}, true},
      {bbf_Put, {"(x)"}, true},
      {bbf_ProcessPut, {"(x)"}, true},
      {bbf_DelayedPut, {"(x)", "5"}, true},
      {bbf_Get, {"(none)"}, true},
      {bbf_GetAll, {"(none)"}, true},
      {bbf_Read, {"(none)"}, true},
      {bbf_ReadAll, {"(none)"}, true},
      {bbf_Remove, {"(none)"}, true},
      {bbf_RemoveAll, {"(none)"}, true},
      {bbf_RegClause, {"(c)", "()", "t"}, true},
      {bbf_RegClauseId, {"(c)", "()", "t"}, true},
      {bbf_UnregClause, {"1"}, false},
      {bbf_Reset, {}, false},
      {bbf_Dump, {}, false},
      {bbf_Debug, {}, false},
      {bbf_setExitTimeout, {"5", "0"}, true},
      {bbf_getExitTimeout, {}, true},
      {bbf_Replace, {"(none)", "(y)"}, true},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE("procedure " + std::to_string(i++));
    bbInitState();
    exits.clear();
    captureLog();  // so "debug" finds the log open and leaves the files alone
    startExitSequence();
    call(c.fn, 2, c.args);
    // The exit timer was armed before the call, so it is timers[0]. The delayed put row arms a
    // second one, which is dropped here so that only the exit timer fires.
    std::vector<CapturedTimer> exitTimer{timers[0]};
    timers.swap(exitTimer);
    fireTimers();
    // Cancelling does not take the timer away: it still fires, finds the exit called off and logs
    // that instead of exiting.
    EXPECT_EQ(c.cancels, exits.empty());
    EXPECT_EQ(c.cancels, logText().find("#timeoutFunc# NOT exiting zelMsgServer\n") != std::string::npos);
    bbSetLogFile(nullptr);
    // Leftover timers would break the next row, since startExitSequence insists on exactly one.
    timers.clear();
    takeReplies();
    takeCallbacks();
  }
}

// Client 2 connects and leaves without calling anything, so the first sequence stays pending and
// the still stored "(keep 1)" makes the second departure arm another timer.
TEST_F(Life, TwoSequencesTheFirstTimerEnds) {
  startExitSequence();
  connect(2);
  leave(2);
  ASSERT_EQ(2u, timers.size());
  fireTimers();
  // Only the first status is checked, because a recorded exit does not keep the second timer from
  // firing too.
  EXPECT_EQ(0, exits.at(0));
}

TEST_F(Life, SetExitTimeoutRules) {
  struct Step {
    // The reply is the timeout in force after the call. With flag 0 a value is taken only if none
    // was set before: 100 is accepted, then 200 answers 100. Flag 1 replaces it, giving 300. Zero
    // counts as set, so the last step, 7 with flag 0, answers 0.
    int timeout, resetFlag, reply;
  } steps[] = {{100, 0, 100}, {200, 0, 100}, {300, 1, 300}, {50, 0, 300}, {0, 1, 0}, {7, 0, 0}};
  EXPECT_EQ(600, call(bbf_getExitTimeout, 1, {}));
  EXPECT_EQ((V{"600"}), takeReplies());
  for (const Step &s : steps) {
    EXPECT_EQ(s.reply,
              call(bbf_setExitTimeout, 1, {std::to_string(s.timeout), std::to_string(s.resetFlag)}))
        << s.timeout << " " << s.resetFlag;
    EXPECT_EQ((V{std::to_string(s.reply)}), takeReplies());
  }
  call(bbf_setExitTimeout, 1, {"45", "1"});
  startExitSequence();
  EXPECT_EQ(45u, timers[0].seconds);
  call(bbf_setExitTimeout, 1, {"90", "1"});  // the armed timer keeps its delay
  EXPECT_EQ(45u, timers[0].seconds);
}

TEST_F(Life, NegativeExitTimeoutIsRefusedAndKeepsTheOldOne) {
  call(bbf_setExitTimeout, 1, {"30", "1"});
  takeReplies();
  call(bbf_setExitTimeout, 1, {"-1", "1"});
  EXPECT_EQ((V{"error: setExitTimeout refused: negative timeout"}), takeReplies());
  // The refusal is checked in its effect as well: the next exit timer is armed with the earlier 30
  // seconds.
  startExitSequence();
  EXPECT_EQ(30u, timers[0].seconds);
}

// One call for each branch: nothing set yet, already set with flag 0, and forced with flag 1. The
// whole text is compared, double spaces included.
TEST_F(Life, SetExitTimeoutTraceLines) {
  captureLog();
  call(bbf_setExitTimeout, 1, {"10", "0"});
  call(bbf_setExitTimeout, 1, {"20", "0"});
  call(bbf_setExitTimeout, 1, {"30", "1"});
  EXPECT_EQ(
      "#bbf_setExitTimeout# enter (timeout:10) (resetFlag:0)\n"
      "#bbf_setExitTimeout#  BB exit timeout already NOT set\n"
      "#bbf_setExitTimeout#  Setting BB exit timeout to 10\n"
      "#bbf_setExitTimeout# exit\n"
      "#bbf_setExitTimeout# enter (timeout:20) (resetFlag:0)\n"
      "#bbf_setExitTimeout#  BB exit timeout already set to 10\n"
      "#bbf_setExitTimeout#  Returning timeout 10\n"
      "#bbf_setExitTimeout# exit\n"
      "#bbf_setExitTimeout# enter (timeout:30) (resetFlag:1)\n"
      "#bbf_setExitTimeout# Reset BB timeout to 30\n"
      "#bbf_setExitTimeout# exit\n",
      logText());
}

// The count stays at 0 instead of going negative. The cleanup by client id still runs, templates
// before patterns, and must come before the decision to exit, which depends on what is left.
TEST_F(Life, DepartureAtCountZeroIsLoggedAndTakenAsLast) {
  captureLog();
  leave(9);
  EXPECT_EQ(0, bbLifetime().numConnectedClients);
  EXPECT_EQ((std::vector<int>{0}), exits);
  EXPECT_EQ(
      "#clientStateHandler# Internal Failure : numConnectedClients\n"
      "   #bb_RemoveTemplatesByClientID# (ID:0x9)\n"
      "#bb_RemovePatternsByClientID# Start\n"
      "#clientExit# exiting zelMsgServer \n",
      logText());
}

TEST_F(Life, ExitClosesTheLogAndEndsWithTheStatus) {
  captureLog();
  call(bbf_Exit, 1, {"3"});
  EXPECT_EQ((std::vector<int>{3}), exits);
  EXPECT_EQ(nullptr, bbLogFile());
  // The captured text can still be read after the board has let go of its log.
  EXPECT_EQ("#bbf_Exit# enter\n", logText());
}

TEST_F(Life, ResetLeavesEverythingInPlace) {
  call(bbf_Put, 1, {"(p 1)"});
  call(bbf_RegClause, 1, {"(p ?x)", "()", "t"});
  call(bbf_DelayedPut, 1, {"(p 2)", "4"});
  call(bbf_Reset, 1, {});
  // Only "(p 1)" is stored; "(p 2)" is still waiting for its timer and is counted separately
  // below.
  EXPECT_EQ(1u, bbStoredCount());
  EXPECT_EQ(1u, bbTemplateCount());
  EXPECT_EQ(1u, bbWaitingDelayedCount());
  EXPECT_EQ(1u, timers.size());
}

TEST_F(Life, DumpWithoutLogWritesNothing) {
  call(bbf_Put, 1, {"(p 1)"});
  call(bbf_Dump, 1, {});  // must not touch a closed log
  EXPECT_EQ(nullptr, bbLogFile());
}

// Gives an empty string for a file that cannot be opened, so a missing log shows up as a failed
// comparison.
std::string readFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The debug log lands in the temporary directory, which the board asks for
// once per process: one directory named by ZEL_TMP_DIR serves every test.
const std::string &debugDir() {
  // Both statics are set once, on the first call, and in this order because the second reads the
  // first. The variable must be in place before bbf_Debug first needs the directory.
  static const zeltest::TempDir made("bbDebug");
  static const std::string dir = [] {
    std::string path = made.ok() ? made.path() : "/tmp";
    setenv("ZEL_TMP_DIR", path.c_str(), 1);
    return path;
  }();
  return dir;
}

// Works out the names bbf_Debug is expected to use, built from the session name and process id.
// They are the same for every test here, so TearDown has to remove the files or the next test
// would find them.
class Debug : public Life {
 protected:
  void SetUp() override {
    Life::SetUp();
    std::string tail = std::string("_") + vynDefaultSessionName() + "_" + std::to_string(getpid()) + ".log";
    logPath = debugDir() + "/zelBB" + tail;
    tracePath = debugDir() + "/vynBB" + tail;
    victim = debugDir() + "/victim";
  }
  void TearDown() override {
    vyn_log(nullptr, 0);
    Life::TearDown();
    for (const std::string &f : {logPath, tracePath, victim}) unlink(f.c_str());
  }
  std::string logPath, tracePath, victim;
};

TEST_F(Debug, OpensLogAndTraceOnce) {
  call(bbf_Debug, 1, {});
  ASSERT_NE(nullptr, bbLogFile());
  EXPECT_EQ("#bbf_Debug# pid = " + std::to_string(getpid()) + "\n", readFile(logPath));
  EXPECT_EQ(0, access(tracePath.c_str(), F_OK));
  // With the trace file gone, a second start of the trace would be seen by the file coming back.
  unlink(tracePath.c_str());
  call(bbf_Debug, 1, {});  // already open: nothing written, no new trace
  EXPECT_EQ("#bbf_Debug# pid = " + std::to_string(getpid()) + "\n", readFile(logPath));
  EXPECT_NE(0, access(tracePath.c_str(), F_OK));
}

TEST_F(Debug, NeverWritesThroughASymbolicLink) {
  { std::ofstream(victim) << "keep"; }
  ASSERT_EQ(0, symlink(victim.c_str(), logPath.c_str()));
  testing::internal::CaptureStdout();
  call(bbf_Debug, 1, {});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ("\nzelMsgServer, could not open log file (" + logPath + ")\n", out);
  EXPECT_EQ(nullptr, bbLogFile());
  EXPECT_EQ("keep", readFile(victim));
  EXPECT_EQ(0, access(tracePath.c_str(), F_OK));  // the library trace starts all the same
}

// A link or a FIFO planted at the board's debug log name or at the library
// trace's: neither is written through nor waited on, and each is refused
// like a file that cannot be opened (the other one still opens).
TEST_F(Debug, PlantedLinkOrFifoIsRefusedWithoutWaiting) {
  for (planted::Kind kind : planted::kKinds) {
    for (bool atLog : {true, false}) {
      SCOPED_TRACE(std::string(planted::describe(kind)) + (atLog ? " at the log" : " at the trace"));
      {
        // The planted file lives only in this inner block, so it is given up before the next round
        // plants its own.
        planted::File file(atLog ? logPath : tracePath, kind);
        ASSERT_TRUE(file.planted());
        testing::internal::CaptureStdout();
        call(bbf_Debug, 1, {});
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(atLog ? "\nzelMsgServer, could not open log file (" + logPath + ")\n" : "", out);
        // The log is missing exactly when the obstacle sits at its name; a refused trace leaves
        // the log open and prints nothing.
        EXPECT_EQ(atLog, bbLogFile() == nullptr);
        EXPECT_TRUE(file.untouched());
        vyn_log(nullptr, 0);
        // The log must be closed between rounds, since bbf_Debug does nothing when it finds one
        // open.
        bbSetLogFile(nullptr);
      }
      // The other name was opened normally and left a real file, which would be in the way of the
      // next round.
      unlink(atLog ? tracePath.c_str() : logPath.c_str());
    }
  }
}

}  // namespace

// ---- Session lock ----

// One lock per session and folder; anything in the folder that another user
// or a planted link could control is refused instead of trusted.
TEST(SessionLock, OneHolderPerSessionAndNoPlantedFolderOrFile) {
  zeltest::TempDir tmp("bbLock");
  ASSERT_TRUE(tmp.ok());
  const std::string base = tmp.path();
  std::string why;
  int fd = -1, other = -1;

  const std::string dir = base + "/zel";
  ASSERT_EQ(BB_LOCK_TAKEN, bbLockSession(dir, "night", &fd, &why)) << why;
  struct stat st;
  ASSERT_EQ(0, stat(dir.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  // Both attempts come from this one process, so the lock has to conflict between two opens and
  // not merely between processes.
  EXPECT_EQ(BB_LOCK_HELD, bbLockSession(dir, "night", &other, &why));
  EXPECT_EQ(-1, other);
  EXPECT_EQ(BB_LOCK_TAKEN, bbLockSession(dir, "day", &other, &why)) << why;
  close(other);
  // A session name cannot lead the file out of the folder.
  EXPECT_EQ(BB_LOCK_TAKEN, bbLockSession(dir, "../night", &other, &why)) << why;
  close(other);
  // The slash is written as %2F, which keeps "../night" a single file name inside the folder. The
  // file is still there after its holder closed it: the open descriptor carries the lock, not the
  // file's existence.
  const std::string escaped = bbSessionLockFile(dir, "../night");
  EXPECT_EQ(0u, escaped.find(dir + "/zelMsgServer_..%2Fnight")) << escaped;
  EXPECT_EQ(0, access(escaped.c_str(), F_OK));
  close(fd);  // the holder ended: the next board takes it
  EXPECT_EQ(BB_LOCK_TAKEN, bbLockSession(dir, "night", &fd, &why)) << why;
  close(fd);

  struct Planted {
    const char *what;
    std::function<void(const std::string &)> plant;  // given the folder to use
  } planted[] = {
      {"a folder others may enter", [](const std::string &d) { mkdir(d.c_str(), 0755); }},
      {"a link in place of the folder",
       [&](const std::string &d) { ASSERT_EQ(0, symlink(dir.c_str(), d.c_str())); }},
      {"a link in place of the file",
       [&](const std::string &d) {
         // The folder is made acceptable with mode 0700, so it is the link at the file's name that
         // causes the refusal.
         mkdir(d.c_str(), 0700);
         ASSERT_EQ(0, symlink((base + "/elsewhere").c_str(), bbSessionLockFile(d, "night").c_str()));
       }},
      {"a FIFO in place of the file",
       [](const std::string &d) {
         mkdir(d.c_str(), 0700);
         ASSERT_EQ(0, mkfifo(bbSessionLockFile(d, "night").c_str(), 0600));
       }},
  };
  int n = 0;
  for (const Planted &p : planted) {
    std::string d = base + "/planted" + std::to_string(n++);
    p.plant(d);
    why.clear();
    EXPECT_EQ(BB_LOCK_FAILED, bbLockSession(d, "night", &fd, &why)) << p.what;
    // fd still held the number of a closed descriptor before the first case, so this shows that a
    // failure sets it to -1.
    EXPECT_EQ(-1, fd) << p.what;
    EXPECT_FALSE(why.empty()) << p.what;
  }
  // The planted link pointed at a name that did not exist, so opening through it with creation
  // would have left a file there.
  EXPECT_NE(0, access((base + "/elsewhere").c_str(), F_OK)) << "nothing was made through the link";
  std::string cmd = "rm -rf '" + base + "'";
  EXPECT_EQ(0, system(cmd.c_str()));
}
