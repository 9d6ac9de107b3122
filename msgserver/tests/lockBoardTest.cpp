// SPDX-License-Identifier: MIT
// Real boards and their session lock, in a private network namespace and
// with a /tmp of their own (a tmpfs in a private mount namespace), so the
// test may plant what another user or a name-server dump would leave there.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/tempDir.h"
#include "vync.h"

namespace {

using V = std::vector<std::string>;

const char kSession[] = "locktest";

std::string uidText() { return std::to_string(static_cast<unsigned long>(geteuid())); }
std::string sharedFolder() { return "/tmp/zel-" + uidText(); }

// Awaits a condition checked every few milliseconds (the limit only guards
// against a hang).
bool await(const std::function<bool()> &done, int ms = 20000) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool exported() { return vynIsExported("zelMsgServer", "BB", "v1.0", kSession, nullptr) != 0; }

class LockBoard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Ours alone: the mounts below reach no other process.
    int oldTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    privateTmp = oldTmp >= 0 && unshare(CLONE_NEWNS) == 0 &&
                 mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0 && keepBuildTree(oldTmp);
    if (oldTmp >= 0) close(oldTmp);
  }

  // A build tree under /tmp (a clone made there) is hidden by the new /tmp:
  // its top folder is bound back from the old one, reached through `oldTmp`.
  static bool keepBuildTree(int oldTmp) {
    const std::string bin = zeltest::binPath("zelNameServer");
    if (bin.compare(0, 5, "/tmp/") != 0) return true;
    const std::string top = bin.substr(5, bin.find('/', 5) - 5);
    const std::string from = "/proc/self/fd/" + std::to_string(oldTmp) + "/" + top;
    const std::string to = "/tmp/" + top;
    return mkdir(to.c_str(), 0755) == 0 &&
           mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
  }
  void SetUp() override {
    if (!privateTmp) GTEST_SKIP() << "no private /tmp (needs a mount namespace)";
    setenv("ZEL_SESSION", kSession, 1);
    unsetenv("XDG_RUNTIME_DIR");
    tmp = std::make_unique<zeltest::TempDir>("lockBoard");
    ASSERT_TRUE(tmp->ok());
    home = tmp->at("home");
    ASSERT_EQ(0, mkdir(home.c_str(), 0700));
    ASSERT_TRUE(nameServer.start({zeltest::binPath("zelNameServer"), "-noDaemonize"}));
    ASSERT_TRUE(nameServer.awaitPort(7325));
  }
  void TearDown() override {
    boards.clear();
    std::string cmd = "rm -rf '" + sharedFolder() + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
  }

  // A board in the foreground whose temporary-folder settings are `env`.
  zeltest::Child &startBoard(const V &env, const std::string &name) {
    boards.push_back(std::make_unique<zeltest::Child>());
    zeltest::Child &b = *boards.back();
    b.stderrTo(tmp->at(name + ".err"));
    V all = env;
    all.push_back("HOME=" + home);
    all.push_back(std::string("ZEL_SESSION=") + kSession);
    EXPECT_TRUE(b.start({zeltest::binPath("zelMsgServer"), "-noDaemonize"}, all,
                        {"ZEL_TMP_DIR", "TMP", "TEMP", "XDG_RUNTIME_DIR"}));
    return b;
  }
  std::string errOf(const std::string &name) { return zeltest::fileText(tmp->at(name + ".err")); }
  // Stops the one running board as a user would, and awaits its end.
  void stopBoard(zeltest::Child &b) {
    ASSERT_TRUE(b.running());
    kill(b.pid(), SIGTERM);
    EXPECT_EQ(0, b.waitExit());
    EXPECT_TRUE(await([] { return !exported(); }));
  }

  static bool privateTmp;
  std::unique_ptr<zeltest::TempDir> tmp;
  std::string home;
  zeltest::Child nameServer;
  std::vector<std::unique_ptr<zeltest::Child>> boards;
};

bool LockBoard::privateTmp = false;

// Three boards of one session started at the same moment, each with other
// temporary-folder settings: one lock folder, so one board, every round.
TEST_F(LockBoard, DifferentTemporaryFoldersStillMakeOneBoard) {
  for (const char *dir : {"a", "b", "c"}) ASSERT_EQ(0, mkdir(tmp->at(dir).c_str(), 0700));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const V settings[] = {{"ZEL_TMP_DIR=" + tmp->at("a")},
                          {"TMP=" + tmp->at("b")},
                          {"TEMP=" + tmp->at("c")}};
    boards.clear();
    for (int i = 0; i < 3; ++i) startBoard(settings[i], "board" + std::to_string(i));
    auto ended = [&] {
      int n = 0;
      for (auto &b : boards) n += !b->running();
      return n;
    };
    ASSERT_TRUE(await([&] { return ended() == 2 && exported(); })) << ended() << " ended";
    for (int i = 0; i < 3; ++i) {
      if (boards[i]->running()) continue;
      EXPECT_EQ(1, boards[i]->waitExit());
      EXPECT_NE(std::string::npos, errOf("board" + std::to_string(i)).find("BB Already active"));
    }
    for (auto &b : boards)
      if (b->running()) stopBoard(*b);
  }
  struct stat st;
  EXPECT_EQ(0, stat(sharedFolder().c_str(), &st));
}

// Whatever holds /tmp/zel-<uid> first, the board starts: in the fallback
// folder, saying so in one line, and a second board of the session agrees.
TEST_F(LockBoard, TakenSharedFolderDoesNotStopTheBoard) {
  const std::string elsewhere = tmp->at("elsewhere");
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
  struct Case {
    const char *what;
    std::function<void()> plant;
    bool needsRoot;
  } cases[] = {
      {"another user's private folder",
       [&] {
         ASSERT_EQ(0, mkdir(sharedFolder().c_str(), 0700));
         ASSERT_EQ(0, chown(sharedFolder().c_str(), 4242, 4242));
       },
       true},
      {"a link to a folder of ours",
       [&] { ASSERT_EQ(0, symlink(elsewhere.c_str(), sharedFolder().c_str())); }, false},
      {"a name-server info dump", [&] { std::ofstream(sharedFolder()) << "tuples\n"; }, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && geteuid() != 0) continue;
    c.plant();
    std::string first = "first" + std::to_string(n), second = "second" + std::to_string(n++);
    zeltest::Child &b = startBoard({"TMP=" + tmp->path()}, first);
    ASSERT_TRUE(await(exported)) << errOf(first);
    std::string err = errOf(first);
    EXPECT_EQ(0u, err.find("zelMsgServer: the session lock folder " + sharedFolder() + " ")) << err;
    EXPECT_NE(std::string::npos, err.find(home + "/.cache/zel/run")) << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    zeltest::Child &other = startBoard({"ZEL_TMP_DIR=" + elsewhere}, second);
    EXPECT_EQ(1, other.waitExit());
    EXPECT_NE(std::string::npos, errOf(second).find(home + "/.cache/zel/run")) << errOf(second);
    EXPECT_NE(std::string::npos, errOf(second).find("BB Already active"));
    stopBoard(b);
    EXPECT_EQ(0, system(("rm -rf '" + sharedFolder() + "'").c_str()));
  }
}

}  // namespace
