// SPDX-License-Identifier: MIT
// The debug log: level taken from the environment, trace filtering,
// severity reports and the error line.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support.h"
#include "support/tempDir.h"

namespace {

// The title is not followed by a line break, so the closing rule stands on the same line after one
// space, just as smnWriteLogHeader writes it.
const char kHeader[] =
    "/*--------------------------------------------*/\n"
    " zelNameServer Debug Log. "
    "/*--------------------------------------------*/\n";

class EnvLogTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZEL_TMP_DIR", dir_.c_str(), 1); }
  void TearDown() override {
    if (smnState().logFile) fclose(smnState().logFile);
    smnState().logFile = nullptr;
    smnState().debugLevel = 0;
    unsetenv("ZEL_DEBUG_VYN");
    unsetenv("ZEL_TMP_DIR");
  }
  std::string logPath() const { return dir_ + "/zelNameServer_" + std::to_string(getpid()) + ".log"; }
  std::string logText() const {
    if (smnState().logFile) fflush(smnState().logFile);
    return fileText(logPath());
  }
  zeltest::TempDir tmp_{"smnlog"};
  const std::string dir_ = tmp_.path();
};

// Writes one trace line of every level and one severity report.
void writeSample() {
  smnLog(1, "one", " a\n");
  smnLog(2, "two", " b\n");
  smnLog(3, "three", " c\n");
  smnReport("rep", nullptr, 4, "text %d", 7);
}

TEST_F(EnvLogTest, LevelFromEnvironmentFiltersTraceButNeverReports) {
  const std::string l1 = "#one# a\n", l2 = "   #two# b\n", l3 = "      #three# c\n";
  const std::string report = "rep : Error : text 7\n";
  struct Case {
    const char *value;
    int level;
    std::string body;
  } cases[] = {
      {"2", 2, l1 + l2 + report},      {"abc", 3, l1 + l2 + l3 + report},
      {"0", 3, l1 + l2 + l3 + report}, {"", 3, l1 + l2 + l3 + report},
      {"1x", 1, l1 + report},          {"-1", -1, report},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("ZEL_DEBUG_VYN=\"") + c.value + "\"");
    smnState().debugLevel = 0;
    setenv("ZEL_DEBUG_VYN", c.value, 1);
    smnInitState();
    ASSERT_NE(smnState().logFile, nullptr);
    EXPECT_EQ(smnState().debugLevel, c.level);
    writeSample();
    EXPECT_EQ(logText(), kHeader + c.body);
    fclose(smnState().logFile);
    smnState().logFile = nullptr;
  }
}

TEST_F(EnvLogTest, NoVariableNoLog) {
  unsetenv("ZEL_DEBUG_VYN");
  smnInitState();
  EXPECT_EQ(smnState().logFile, nullptr);
  writeSample();
  struct stat st;
  EXPECT_NE(stat(logPath().c_str(), &st), 0);
}

// The log lives in a shared directory: a link planted under its name is
// not followed, and the server runs without a log.
TEST_F(EnvLogTest, PlantedLinkIsNotFollowed) {
  const std::string target = dir_ + "/target";
  ASSERT_EQ(symlink(target.c_str(), logPath().c_str()), 0);
  setenv("ZEL_DEBUG_VYN", "1", 1);
  smnInitState();
  EXPECT_EQ(smnState().logFile, nullptr);
  EXPECT_EQ(smnState().debugLevel, 1);
  struct stat st;
  EXPECT_NE(stat(target.c_str(), &st), 0);
}

TEST(LogLines, ErrorLineNeedsLevelTwo) {
  {
    // The inner scope ends this capture before the second one begins.
    LogCapture log(1);
    smnError("x");
    EXPECT_EQ(log.text(), "");
  }
  LogCapture log(2);
  smnError("x");
  EXPECT_EQ(log.text(), "   #smnError# x \n");
}

TEST(LogLines, SeverityNamesInReports) {
  // The reporter ignores the level, so even -1 lets all seven lines through. Severities 0 and 6
  // lie just outside the named range 1 to 5 and print as Unknown.
  LogCapture log(-1);
  for (int severity : {1, 2, 3, 4, 5, 0, 6}) smnLogReporter("t", severity, "m", nullptr);
  EXPECT_EQ(log.text(),
            "t : Debug : m\nt : Info : m\nt : Warn : m\nt : Error : m\nt : Fatal : m\n"
            "t : Unknown : m\nt : Unknown : m\n");
}

}  // namespace
