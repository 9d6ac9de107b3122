// SPDX-License-Identifier: MIT
// Handlers called on a decoded body: the dump file rule, the debug switch,
// decode failures and the echo test's edge.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "support.h"
#include "support/plantedFile.h"
#include "support/tempDir.h"

namespace {

using wire::Body;

// Runs each test in a fresh directory that is also the temporary one,
// from inside the server's dump folder there.
class HandlerTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    char cwd[4096];
    oldCwd_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
    setenv("ZEL_TMP_DIR", dir_.c_str(), 1);
    smnState().pid = getpid();
    smnResetDumpBounds();
    ASSERT_EQ(mkdir(dumps_.c_str(), 0700), 0);
    ASSERT_EQ(chdir(dumps_.c_str()), 0);
  }
  void TearDown() override {
    unsetenv("ZEL_TMP_DIR");
    EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    RegistryTest::TearDown();
  }
  zeltest::TempDir tmp_{"smnhand"};
  const std::string dir_ = tmp_.path();
  const std::string dumps_ = dir_ + "/" + smnDumpFolderName();
  std::string oldCwd_;
};

TEST_F(HandlerTest, InfoWritesOnlyBelowTheDumpFolder) {
  smnAddTuple("s", "t", "v", "1", "h", "", 5, 6, 7);
  ASSERT_EQ(mkdir("sub", 0700), 0);
  ASSERT_EQ(mkdir("elsewhere", 0700), 0);
  ASSERT_EQ(symlink("elsewhere", "evil"), 0);  // an inner directory that is a link
  ASSERT_EQ(symlink("../elsewhere", "sub/up"), 0);
  struct Case {
    const char *path;
    bool written;
  } cases[] = {
      {"dump.txt", true},
      {"sub/dump.txt", true},
      {"..x", true},
      {"/tmp/smn-dump", false},
      {"../dump.txt", false},
      {"sub/../../dump.txt", false},
      {"..", false},
      {"", false},
      {"evil/notes", false},
      {"sub/up/notes", false},
      {"./sub//dump2.txt", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture log(2);
    runOnBody(Body().s(c.path), smnInfo);
    EXPECT_EQ(log.has(" fopen failed\n"), !c.written);
    if (c.written) {
      std::string dump = fileText(c.path);
      EXPECT_NE(dump.find("STATUS  (port:"), std::string::npos);
      EXPECT_NE(dump.find("\nTuples\n======\n     s t v 1 h 5 6 7\n\nInterests\n=========\n"),
                std::string::npos);
      EXPECT_NE(log.text().find("\n\n ===  Tuples  ===\n     s t v 1 h 5 6 7\n"), std::string::npos);
    }
  }
  struct stat st;
  EXPECT_NE(stat("/tmp/smn-dump", &st), 0);
  EXPECT_NE(stat("elsewhere/notes", &st), 0);
}

// The debug log and the dump, each with a link or a FIFO planted at its name:
// nothing is written through it, nothing waits on it, and it counts as a
// file that cannot be opened (no log; the dump's " fopen failed").
TEST_F(HandlerTest, PlantedLinkOrFifoIsRefusedWithoutWaiting) {
  const std::string logPath = dir_ + "/zelNameServer_" + std::to_string(getpid()) + ".log";
  smnAddTuple("s", "t", "v", "1", "h", "", 5, 6, 7);
  for (planted::Kind kind : planted::kKinds) {
    SCOPED_TRACE(planted::describe(kind));
    {
      planted::File file(logPath, kind);
      ASSERT_TRUE(file.planted());
      FILE *captured = smnState().logFile;  // the fixture's capture steps aside
      smnState().logFile = nullptr;
      runOnBody(Body().i(2), smnDebug);
      EXPECT_EQ(smnState().logFile, nullptr);
      if (smnState().logFile) fclose(smnState().logFile);
      smnState().logFile = captured;
      EXPECT_TRUE(file.untouched());
    }
    {
      planted::File file(dumps_ + "/dump.txt", kind);
      ASSERT_TRUE(file.planted());
      LogCapture log(2);
      runOnBody(Body().s("dump.txt"), smnInfo);
      EXPECT_TRUE(log.has(" fopen failed\n"));
      EXPECT_TRUE(file.untouched());
    }
  }
}

// A client's names hold a newline and a terminal escape: in the dump and
// the debug log they stay inside their own line, escaped.
TEST_F(HandlerTest, OutsideTextIsWrittenEscaped) {
  LogCapture log(3);
  runOnBody(Body().s("s\nFORGED line").s("t\x1b[2J").s("v").s("1\\n").s("h").i(5).i(6).i(7),
            [](XDR *x) { smnExport_100(x, false); });
  runOnBody(Body().s("dump.txt"), smnInfo);
  const std::string record = "s\\nFORGED line t\\x1b[2J v 1\\\\n h 5 6 7\n";
  std::string dump = fileText("dump.txt");
  EXPECT_NE(dump.find("\n     " + record), std::string::npos) << dump;
  std::string text = log.text();
  EXPECT_NE(text.find("#smnExport_100# " + record.substr(0, record.size() - 3)), std::string::npos) << text;
  for (const std::string &written : {dump, text}) {
    EXPECT_EQ(written.find("\nFORGED"), std::string::npos);
    EXPECT_EQ(written.find('\x1b'), std::string::npos);
  }
}

// Dumps appended to one file stop at its bound, the last line saying so;
// the copy in the debug log has the same bound.
TEST_F(HandlerTest, DumpStopsAtItsBound) {
  const long long bound = 2000;
  setenv("ZEL_NS_DUMP_MAX_BYTES", std::to_string(bound).c_str(), 1);
  for (int i = 0; i < 200; ++i)
    smnAddTuple("session", "tool", ("service" + std::to_string(i)).c_str(), "1", "h", "", 5, 6, 7);
  const std::string cutLine = "*** dump cut here: the file reached its size limit ***\n";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    LogCapture log(2);
    runOnBody(Body().s("dump.txt"), smnInfo);
    std::string dump = fileText("dump.txt");
    EXPECT_LE(static_cast<long long>(dump.size()), bound);
    EXPECT_GT(static_cast<long long>(dump.size()), bound - 200);
    ASSERT_GE(dump.size(), cutLine.size());
    EXPECT_EQ(dump.substr(dump.size() - cutLine.size()), cutLine);
    EXPECT_TRUE(log.has(" dump cut at the size limit\n"));
    std::string copy = log.text();
    EXPECT_LE(static_cast<long long>(copy.size()), bound + 100);
    EXPECT_NE(copy.find(cutLine), std::string::npos);
  }
  unsetenv("ZEL_NS_DUMP_MAX_BYTES");
}

TEST_F(HandlerTest, InfoFollowsNoSymbolicLink) {
  // The link dangles on purpose: following it would create target.txt, so the failing stat at the
  // end proves that nothing was written through it.
  ASSERT_EQ(symlink("target.txt", "link.txt"), 0);
  LogCapture log(2);
  runOnBody(Body().s("link.txt"), smnInfo);
  EXPECT_TRUE(log.has(" fopen failed\n"));
  struct stat st;
  EXPECT_NE(stat("target.txt", &st), 0);
}

// Dumps land in the server's own folder, whatever its working directory,
// so a client cannot plant a file in the temporary folder itself (such as
// the name of a user's lock folder). A folder that is not the server's own
// (a link, open to others) takes no dump, and says so once.
TEST_F(HandlerTest, DumpsGoToAFolderOfTheServersOwn) {
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  ASSERT_EQ(rmdir(dumps_.c_str()), 0);
  smnAddTuple("s", "t", "v", "1", "h", "", 5, 6, 7);
  const std::string lockName = "zel-" + std::to_string(getuid());
  for (const std::string &name : {std::string("dump.txt"), lockName}) {
    runOnBody(Body().s(name), smnInfo);
    struct stat st;
    EXPECT_NE(lstat((dir_ + "/" + name).c_str(), &st), 0) << name;
    EXPECT_NE(fileText(dumps_ + "/" + name).find("STATUS  (port:"), std::string::npos) << name;
  }
  struct stat folder;
  ASSERT_EQ(lstat(dumps_.c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  const std::string elsewhere = dir_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  struct Case {
    const char *name;
    std::function<void()> plant;
  } cases[] = {
      {"a link", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), dumps_.c_str()), 0); }},
      {"open to others", [&] { ASSERT_EQ(mkdir(dumps_.c_str(), 0755), 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(system(("rm -rf " + dumps_).c_str()), 0);
    c.plant();
    smnResetDumpBounds();
    LogCapture log(2);
    for (int i = 0; i < 2; i++) runOnBody(Body().s("late.txt"), smnInfo);
    EXPECT_TRUE(log.has(" fopen failed\n"));
    std::string text = log.text();
    EXPECT_EQ(text.find("is not a folder of this server's own"),
              text.rfind("is not a folder of this server's own"));
    EXPECT_NE(text.find("is not a folder of this server's own"), std::string::npos);
    struct stat st;
    EXPECT_NE(stat((elsewhere + "/late.txt").c_str(), &st), 0);
    EXPECT_NE(stat((dumps_ + "/late.txt").c_str(), &st), 0);
  }
}

// All dump files together are bounded in number and bytes, and dumps in
// rate; a file that exists may still grow while there are bytes left.
TEST_F(HandlerTest, DumpFilesAreBoundedTogether) {
  smnAddTuple("s", "t", "v", "1", "h", "", 5, 6, 7);
  struct Case {
    const char *name;
    const char *variable;
    const char *value;
    int written;  // of 12 distinct names; -1: as many as the bytes allow
    const char *said;
  } cases[] = {
      {"count", "ZEL_NS_DUMP_MAX_FILES", "3", 3, "holds 3 files, the most it may"},
      {"bytes", "ZEL_NS_DUMP_TOTAL_BYTES", "600", -1, "bytes, the most they may"},
      {"rate", nullptr, nullptr, SMN_DUMPS_PER_WINDOW, "dumps within 60 s"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(system(("rm -f " + dumps_ + "/*").c_str()), 0);
    smnResetDumpBounds();
    if (c.variable) setenv(c.variable, c.value, 1);
    LogCapture log(2);
    int written = 0;
    long long bytes = 0;
    for (int i = 0; i < 12; i++) {
      std::string name = "d" + std::to_string(i);
      runOnBody(Body().s(name), smnInfo);
      struct stat st;
      if (stat(name.c_str(), &st) == 0) written++, bytes += st.st_size;
    }
    if (c.written >= 0) {
      EXPECT_EQ(written, c.written);
    } else {
      EXPECT_GE(written, 2);
      EXPECT_LT(written, 12);
      EXPECT_LE(bytes, 600);
    }
    std::string text = log.text();
    EXPECT_NE(text.find(c.said), std::string::npos);
    EXPECT_EQ(text.find(c.said), text.rfind(c.said));  // once
    if (c.written == 3) {
      runOnBody(Body().s("d0"), smnInfo);  // appending adds no file
      std::string twice = fileText("d0");
      EXPECT_NE(twice.find("STATUS"), twice.rfind("STATUS"));
    }
    if (c.variable) unsetenv(c.variable);
  }
}

TEST_F(HandlerTest, DebugSwitchesTheLog) {
  const std::string path = dir_ + "/zelNameServer_" + std::to_string(getpid()) + ".log";
  const std::string header =
      "/*--------------------------------------------*/\n zelNameServer Debug Log. "
      "/*--------------------------------------------*/\n";
  FILE *captured = smnState().logFile;  // the fixture's capture steps aside
  smnState().logFile = nullptr;
  smnState().debugLevel = 0;

  runOnBody(Body().i(7), smnDebug);
  EXPECT_EQ(smnState().debugLevel, 3);
  runOnBody(Body().i(2), smnDebug);
  EXPECT_EQ(smnState().debugLevel, 2);
  EXPECT_EQ(fileText(path), header + "#smnDebug# Level 2\n" + header);
  runOnBody(Body().i(256), smnDebug);  // only the low eight bits count
  EXPECT_EQ(smnState().debugLevel, 0);
  EXPECT_EQ(smnState().logFile, nullptr);
  EXPECT_EQ(fileText(path), header + "#smnDebug# Level 2\n" + header + "   #smnDebug# OFF \n");
  runOnBody(Body().i(1), smnDebug);
  EXPECT_EQ(fileText(path), header);  // a new, truncated log

  fclose(smnState().logFile);
  smnState().logFile = captured;
}

TEST_F(HandlerTest, DecodeFailureChangesNothing) {
  // A string declared longer than any field may be.
  const Body tooLong = Body().i(5000);
  struct Case {
    const char *tag;
    void (*handler)(XDR *);
  } cases[] = {
      {"smnExport_100", [](XDR *x) { smnExport_100(x, true); }},
      {"smnExport_100", [](XDR *x) { smnNotifyOnExport_100(x, false); }},
      {"smnUnexportPort_100", smnUnexportPort_100},
      {"smnServerExit_100", smnServerExit_100},
  };
  for (const Case &c : cases) {
    LogCapture log(2);
    ::testing::internal::CaptureStdout();
    runOnBody(tooLong, c.handler);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n\nSSMAN: xdr error\n\n");
    EXPECT_EQ(log.text(), std::string("   #") + c.tag + "# xdr error\n");
    EXPECT_TRUE(smnState().tuples.empty() && smnState().interests.empty());
  }
}

TEST_F(HandlerTest, AddressVariantsKeepTheAddress) {
  runOnBody(Body().s("s").s("t").s("v").s("1").s("h").s("10.0.0.1").i(5).i(6).i(7),
            [](XDR *x) { smnExport_100(x, true); });
  runOnBody(Body().s("s").s("t").s("w").s("").s("h").s("10.0.0.2").i(8).i(9).i(10),
            [](XDR *x) { smnNotifyOnExport_100(x, true); });
  ASSERT_EQ(smnState().tuples.size(), 1u);
  ASSERT_EQ(smnState().interests.size(), 1u);
  EXPECT_EQ(smnState().tuples.records().front()->hostAddr, "10.0.0.1");
  EXPECT_EQ(smnState().interests.records().front()->hostAddr, "10.0.0.2");
  EXPECT_EQ(smnState().interests.records().front()->protocol, 10);
}

TEST_F(HandlerTest, EchoWithoutIntegersSendsTheBareHeader) {
  for (int32_t length : {0, 3, -5}) {
    SocketPair pair;
    runOnBody(Body().i(1).i(2), [&](XDR *x) { smnIOTest_100(length, x, pair.sock); });
    EXPECT_EQ(replyOf(pair).bytes, std::string(8, '\0')) << length;
  }
}

}  // namespace
