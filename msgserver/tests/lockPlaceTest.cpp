// SPDX-License-Identifier: MIT
// Where the session locks live: the same folder for every process of a
// user, whatever its temporary-folder settings, and never one that someone
// else made or pointed elsewhere.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "bb.h"
#include "support/tempDir.h"

namespace {

std::string uidText() { return std::to_string(static_cast<unsigned long>(geteuid())); }

unsigned modeOf(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0;
}

bool isLink(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class LockPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.ok());
    places.tmpRoot = tmp.at("tmp");
    places.home = tmp.at("home");
    places.runtimeDir = "";
    ASSERT_EQ(0, mkdir(places.tmpRoot.c_str(), 01777));
    ASSERT_EQ(0, mkdir(places.home.c_str(), 0755));
    shared = places.tmpRoot + "/zel-" + uidText();
    fallback = places.home + "/.cache/zel/run";
  }
  bool find() { return bbFindLockDir(places, &dir, &notice, &why); }

  zeltest::TempDir tmp{"bbLockPlace"};
  BbLockPlaces places;
  std::string shared, fallback, dir, notice, why;
};

TEST_F(LockPlace, SharedFolderIsMadePrivateWhateverTheUmask) {
  mode_t old = umask(0277);  // would leave the owner unable to write
  bool found = find();
  umask(old);
  ASSERT_TRUE(found) << why;
  EXPECT_EQ(shared, dir);
  EXPECT_EQ(0700u, modeOf(shared));
  EXPECT_EQ("", notice);
  // Found again as it is, and the lock works in it.
  ASSERT_TRUE(find()) << why;
  EXPECT_EQ(shared, dir);
  int fd = -1;
  ASSERT_EQ(BB_LOCK_TAKEN, bbLockSession(dir, "s", &fd, &why)) << why;
  close(fd);
}

// Whatever holds the shared name first, the board takes the fallback and
// says which folder was taken; the planted thing is left as it was.
TEST_F(LockPlace, TakenSharedNameFallsBackToTheHomeFolder) {
  const std::string elsewhere = tmp.at("elsewhere");
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
  struct Case {
    const char *what;
    std::function<void()> plant;
    bool needsRoot;
  } cases[] = {
      {"another user's private folder",
       [&] {
         ASSERT_EQ(0, mkdir(shared.c_str(), 0700));
         ASSERT_EQ(0, chown(shared.c_str(), 4242, 4242));
       },
       true},
      {"a link to a private folder of ours",
       [&] { ASSERT_EQ(0, symlink(elsewhere.c_str(), shared.c_str())); }, false},
      {"a plain file (a name-server info dump)", [&] { std::ofstream(shared) << "tuples\n"; }, false},
      {"our own folder open to others", [&] { ASSERT_EQ(0, mkdir(shared.c_str(), 0755)); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && geteuid() != 0) continue;  // chown to another uid needs root
    c.plant();
    ASSERT_TRUE(find()) << why;
    EXPECT_EQ(fallback, dir);
    EXPECT_EQ(0700u, modeOf(fallback));
    EXPECT_NE(std::string::npos, notice.find(shared)) << notice;
    EXPECT_NE(std::string::npos, notice.find(fallback)) << notice;
    EXPECT_EQ(std::string::npos, notice.find('\n')) << "one line";
    // Every process of the user finds the same folder.
    std::string first = dir;
    ASSERT_TRUE(find()) << why;
    EXPECT_EQ(first, dir);
    std::string cmd = "rm -rf '" + shared + "' '" + places.home + "/.cache'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  EXPECT_TRUE(find()) << why;
  EXPECT_EQ(shared, dir) << "free again: back to the shared folder";
}

TEST_F(LockPlace, TakenFallbackToo) {
  std::ofstream(shared) << "x";
  ASSERT_EQ(0, mkdir((places.home + "/.cache").c_str(), 0700));
  ASSERT_EQ(0, mkdir((places.home + "/.cache/zel").c_str(), 0700));
  ASSERT_EQ(0, symlink(tmp.path().c_str(), fallback.c_str()));
  EXPECT_FALSE(find());
  EXPECT_EQ("", dir);
  EXPECT_NE(std::string::npos, why.find(shared)) << why;
  EXPECT_NE(std::string::npos, why.find(fallback)) << why;
  EXPECT_TRUE(isLink(fallback));

  places.home = "";
  EXPECT_FALSE(find());
  EXPECT_NE(std::string::npos, why.find("no home")) << why;
}

// The user's runtime folder comes first, but only when it is the user's
// alone; otherwise it is passed over without a word.
TEST_F(LockPlace, RuntimeFolderWhenItIsTheUsersAlone) {
  const std::string runtime = tmp.at("run");
  ASSERT_EQ(0, mkdir(runtime.c_str(), 0700));
  std::ofstream(shared) << "x";  // taken: does not matter with a runtime folder
  places.runtimeDir = runtime;
  ASSERT_TRUE(find()) << why;
  EXPECT_EQ(runtime + "/zel", dir);
  EXPECT_EQ(0700u, modeOf(dir));
  EXPECT_EQ("", notice);

  unlink(shared.c_str());
  struct Case {
    const char *what;
    std::string runtimeDir;
    std::function<void()> make;
  } cases[] = {
      {"unset", "", [] {}},
      {"relative", "run", [] {}},
      {"missing", tmp.at("gone"), [] {}},
      {"open to others", tmp.at("open"), [&] { ASSERT_EQ(0, mkdir(tmp.at("open").c_str(), 0755)); }},
      {"a link to a private folder", tmp.at("runlink"),
       [&] { ASSERT_EQ(0, symlink(runtime.c_str(), tmp.at("runlink").c_str())); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    places.runtimeDir = c.runtimeDir;
    ASSERT_TRUE(find()) << why;
    EXPECT_EQ(shared, dir);
    EXPECT_EQ("", notice);
  }
  EXPECT_EQ(0u, modeOf(tmp.at("gone"))) << "a missing runtime folder is not made";
}

// The caller's temporary-folder settings never move the lock.
TEST(LockPlaces, IgnoreTheTemporaryFolderSettings) {
  const char *names[] = {"ZEL_TMP_DIR", "TMP", "TEMP", "TMPDIR"};
  BbLockPlaces before = bbLockPlaces();
  for (const char *name : names) setenv(name, "/var/elsewhere", 1);
  BbLockPlaces after = bbLockPlaces();
  for (const char *name : names) unsetenv(name);
  EXPECT_EQ("/tmp", after.tmpRoot);
  EXPECT_EQ(before.tmpRoot, after.tmpRoot);
  EXPECT_EQ(before.runtimeDir, after.runtimeDir);
  EXPECT_EQ(before.home, after.home);
}

}  // namespace
