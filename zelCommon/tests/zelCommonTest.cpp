// SPDX-License-Identifier: MIT
#include "zelCommon.h"
#include "zelCommonpp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "support/tempDir.h"
#include "zelCommonInternal.h"

namespace fs = std::filesystem;

namespace {

// A private directory tree, removed again at the end of the test.
struct TempTree {
  // Declared before root, which is initialised from it; members are built in declaration order.
  zeltest::TempDir tmp{"zelCommon"};
  std::string root = tmp.path();
  // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
  // used in a constructor.
  TempTree() { EXPECT_TRUE(tmp.ok()); }
  // Only joins text: nothing is created, so it also serves for names that must stay missing.
  std::string path(const std::string &rel) const { return rel.empty() ? root : root + "/" + rel; }
  std::string dir(const std::string &rel) const {
    fs::create_directories(path(rel));
    return path(rel);
  }
  // Creates missing parent directories and replaces an existing file. The unnamed stream closes at
  // the end of its statement, so the text is on disk before chmod, and chmod sets the exact mode
  // whatever the umask is.
  std::string file(const std::string &rel, const std::string &text = "", bool exec = false) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << text;
    chmod(path(rel).c_str(), exec ? 0755 : 0644);
    return path(rel);
  }
};

// Sets (or, with nullopt, unsets) environment variables; restores them after.
class ScopedEnv {
 public:
  // Only the first call for a name records the old value. A test may therefore set PATH once per
  // case in a loop, and the destructor still brings back the value from before the test, not that
  // of the last round.
  void set(const char *name, const std::optional<std::string> &value) {
    if (!saved_.count(name)) {
      // Copied into a string at once, because the setenv below may invalidate the pointer getenv
      // gave.
      const char *old = getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto &[name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  // A name mapped to nullopt was not set before, so it is unset again rather than set to an empty
  // value.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Changes the working directory of the whole process until the end of the scope. Declare it after
// the TempTree it points into: it is then destroyed first, and the process has left the tree
// before the tree is removed.
class ScopedCwd {
 public:
  // old_ is initialised before the body runs, so it holds the directory from before the change.
  explicit ScopedCwd(const std::string &dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A ".." removes the component before it but never climbs above the root, so "/../../x" gives
// "/x". Dots at the very end have no component after them and stay: "/a/./." loses only the inner
// "./" and becomes "/a/.".
TEST(ZelNormalizePath, FoldsDotAndDotDotWithEitherSeparator) {
  struct Case {
    char sep;
    const char *in;
    const char *out;
  } cases[] = {
      {'\\', "C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {'\\', "C:\\..\\x", "C:\\x"},
      {'\\', "C:\\a\\b\\..\\..\\c", "C:\\c"},
      {'\\', "C:\\a\\..", "C:\\a\\.."},  // nothing after the dots: left alone
      {'/', "/a/./b/../c", "/a/c"},
      {'/', "/a/../b", "/b"},  // a one-letter directory is no drive
      {'/', "/../../x", "/x"},
      {'/', "/x/y/.././z", "/x/z"},
      {'/', "/a/./.", "/a/."},
      {'/', "/a/b/..", "/a/b/.."},
  };
  for (const Case &c : cases) {
    std::string path = c.in;
    zelNormalizePath(path, c.sep);
    EXPECT_EQ(path, c.out) << c.in;
  }
}

TEST(ZelCommandTable, MatchesTheNameWithOrWithoutExeAndTakesTheFifthField) {
  TempTree t;
  // Fields are split at runs of blanks and tabs, and the "\r" before the line end is not part of
  // the value. The "short" line has three fields and so no fifth. Of the two zelMsgServer lines
  // the first wins, and its sixth field is ignored.
  std::string table = t.file(".command_table.dat",
                             "other a b c /wrong\n"
                             "short a b\n"
                             "zelNameServer.exe\tf2 f3  f4 /opt/a/zelNameServer.exe\r\n"
                             "zelMsgServer a b c /opt/b/zelMsgServer extra\n"
                             "zelMsgServer a b c /second\n");
  struct Case {
    const char *program;
    const char *value;  // null: no value
  } cases[] = {
      {"/x/zelNameServer", "/opt/a/zelNameServer.exe"},
      {"/x/zelNameServer.exe", "/opt/a/zelNameServer.exe"},
      {"/x/zelMsgServer.exe", "/opt/b/zelMsgServer"},
      {"zelMsgServer", "/opt/b/zelMsgServer"},
      {"/x/short", nullptr},
      {"/x/zelNameServerX", nullptr},
      {"/x/zelName", nullptr},
  };
  for (const Case &c : cases) {
    std::string value;
    bool found = zelCommandTableLookup(c.program, table, value);
    EXPECT_EQ(found, c.value != nullptr) << c.program;
    // The second test keeps a wrongly found entry from comparing against a null expected value;
    // the check above has already reported it.
    if (found && c.value) {
      EXPECT_EQ(value, c.value) << c.program;
    }
  }
  std::string value;
  EXPECT_FALSE(zelCommandTableLookup("zelMsgServer", t.path("missing.dat"), value));
}

TEST(ZelSearchPath, TriesEachElementForNameExeAndBat) {
  TempTree t;
  t.file("a/tool", "", false);  // present but not executable
  std::string exe = t.file("b/tool.exe", "", true);
  std::string bat = t.file("c/other.bat", "", true);
  // For "tool" the search passes a/tool, which is not executable, then the empty element, and ends
  // at b/tool.exe. "other" is reached in c by way of the .bat suffix.
  std::string list = t.path("a") + "::" + t.path("b") + ":" + t.path("c");
  EXPECT_EQ(zelSearchPath("tool", list), exe);
  EXPECT_EQ(zelSearchPath("other", list), bat);
  EXPECT_EQ(zelSearchPath("absent", list), "");
  ScopedCwd cwd(t.path("b"));
  EXPECT_EQ(zelSearchPath("tool", t.path("a") + ":"), "./tool.exe");  // empty element: "."
}

// Builds one tree with several small installs. A directory counts as a root when tools/bin or
// tools.wint/bin below it holds an executable zel_root.exe, and a search climbs from the program
// to the nearest such directory.
class ZelDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    server = t.file("prod/tools/bin/zelNameServer", "", true);
    t.file("prod/tools/bin/zel_root.exe", "", true);
    t.file("wint/tools.wint/bin/zel_root.exe", "", true);
    t.file("wint/sub/prog", "", true);
    // This marker lacks the execute bit and must be passed over, so noexec/prog climbs on to the
    // tree root.
    t.file("noexec/tools/bin/zel_root.exe", "", false);
    t.file("noexec/prog", "", true);
    t.file("alone/prog", "", true);
    t.file("strm/prog", "", true);
    // The fifth field sends strm/prog to the server under prod when ZEL_STRM_ACTIVE is set.
    t.file("strm/.command_table.dat", "prog a b c " + server + "\n");
    t.file("exeonly/tool.exe", "", true);
    t.file("strmbat/tool.bat", "", true);
    t.file("strmbat/.command_table.dat", "tool a b c " + server + "\n");
    // With this marker, programs that have none nearer still get a root. The test for a missing
    // root has to remove it first.
    t.file("tools/bin/zel_root.exe", "", true);  // makes the tree root itself a root
    // Keeps a setting in the environment of whoever runs the tests from switching the command
    // table on.
    env.set("ZEL_STRM_ACTIVE", std::nullopt);
  }
  TempTree t;
  ScopedEnv env;
  std::string server;
};

TEST_F(ZelDiscovery, FindsTheNearestAncestorHoldingTheMarker) {
  struct Case {
    std::string program;
    std::string pathEnv;
    bool strm;
    std::string root;  // empty: the tree root itself
    std::string exePath;
  } cases[] = {
      {server, "", false, t.path("prod"), server},
      {t.path("prod/tools/bin/../bin/./zelNameServer"), "", false, t.path("prod"), server},
      {t.path("wint/sub/prog"), "", false, t.path("wint"), t.path("wint/sub/prog")},
      {t.path("noexec/prog"), "", false, t.root, t.path("noexec/prog")},
      {"zelNameServer", t.path("alone") + ":" + t.path("prod/tools/bin"), false, t.path("prod"), server},
      {"tool", t.path("alone") + ":" + t.path("exeonly"), false, t.root, t.path("exeonly/tool.exe")},
      {t.path("strm/prog"), "", true, t.path("prod"), server},
      {t.path("strm/prog"), "", false, t.root, t.path("strm/prog")},
      // The table is keyed by the name as started, not by the file PATH gave.
      {"tool", t.path("strmbat"), true, t.path("prod"), server},
  };
  for (const Case &c : cases) {
    env.set("PATH", c.pathEnv);
    // strm/prog appears twice to show both outcomes. With the variable set, the table beside it
    // leads to the server and root prod; with it unset, the program is taken where it lies and the
    // search climbs to the tree root.
    env.set("ZEL_STRM_ACTIVE", c.strm ? std::optional<std::string>("") : std::nullopt);
    std::string exePath, root;
    EXPECT_TRUE(zelDiscoverRoot(c.program.c_str(), exePath, root)) << c.program;
    EXPECT_EQ(root, c.root) << c.program;
    EXPECT_EQ(exePath, c.exePath) << c.program;
  }
}

TEST_F(ZelDiscovery, RelativeNamesStartFromTheWorkingDirectory) {
  ScopedCwd cwd(t.path("prod"));
  std::string exePath, root;
  EXPECT_TRUE(zelDiscoverRoot("tools/bin/zelNameServer", exePath, root));
  // Both expected paths are made canonical, so a link in the path of the temporary directory
  // cannot make them differ from paths built on the working directory.
  EXPECT_EQ(exePath, fs::canonical(server).string());
  EXPECT_EQ(root, fs::canonical(t.path("prod")).string());
}

TEST_F(ZelDiscovery, NoRootWithoutAMarkerOrAnExecutable) {
  // Without this the climb from alone and noexec would end at the tree root and succeed.
  fs::remove(t.path("tools/bin/zel_root.exe"));
  env.set("PATH", t.path("alone"));
  struct Case {
    std::string program;
  } cases[] = {{t.path("alone/prog")}, {t.path("noexec/prog")}, {"notOnPath"}, {""}};
  for (const Case &c : cases) {
    std::string exePath, root;
    EXPECT_FALSE(zelDiscoverRoot(c.program.c_str(), exePath, root)) << c.program;
  }
  // With no PATH at all the look-up complains on stderr but does not fail: it continues from the
  // working directory, here prod/tools/bin, whose marker makes prod the root.
  env.set("PATH", std::nullopt);
  ScopedCwd cwd(t.path("prod/tools/bin"));
  testing::internal::CaptureStderr();
  std::string exePath, root;
  EXPECT_TRUE(zelDiscoverRoot("zelNameServer", exePath, root));  // goes on from the cwd
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR! unable to determine search path - check PATH setting\n");
  EXPECT_EQ(root, fs::canonical(t.path("prod")).string());
}

// The only test that records the process-wide program name.
TEST_F(ZelDiscovery, InitRecordsTheNameOnceAndTheRootStays) {
  EXPECT_EQ(zelIsOrvantaHier(), 0);  // before zelInit
  // zelInit takes argv as mutable char pointers, hence data() here and the writable array below. A
  // null argc is accepted.
  char *first[] = {server.data(), nullptr};
  char other[] = "/elsewhere/other";
  char *second[] = {other, nullptr};
  EXPECT_EQ(zelInit(nullptr, first), 0);
  // The second call reports success too but changes nothing: the program name checked next is
  // still the first one.
  EXPECT_EQ(zelInit(nullptr, second), 0);
  EXPECT_EQ(std::string(zelProgramName()), server);
  EXPECT_EQ(zelIsOrvantaHier(), 1);
  ASSERT_NE(zelRootDir(), nullptr);
  EXPECT_EQ(std::string(zelRootDir()), t.path("prod"));
  // The root was found by the calls above. Taking its marker away shows that the later answer
  // rests on that result.
  fs::remove(t.path("prod/tools/bin/zel_root.exe"));
  EXPECT_EQ(zelIsOrvantaHier(), 1);  // never searched again
}

// The order is ZEL_TMP_DIR, TMP, TEMP, then the working directory as ".". A candidate that is
// unset, missing or too long is skipped, and the next one is tried.
TEST(ZelGetTmpDir, TakesTheFirstWritableCandidateInOrder) {
  TempTree t;
  std::string z = t.dir("z"), tmp = t.dir("tmp"), temp = t.dir("temp"), cwdDir = t.dir("cwd");
  // tooLong names a real directory, but only a value that fits may be used.
  std::string missing = t.path("missing"), tooLong = z + std::string(300, '/');
  std::optional<std::string> unset;
  struct Case {
    std::optional<std::string> zel, tmp, temp;
    std::string expected;
  } cases[] = {
      {z, tmp, temp, z},
      {missing, tmp, temp, tmp},
      {unset, tmp, temp, tmp},
      {tooLong, unset, temp, temp},
      {std::string(""), missing, temp, temp},
      {unset, unset, unset, "."},
  };
  // Gives the "." fallback a directory that is sure to be writable, wherever the tests were
  // started.
  ScopedCwd cwd(cwdDir);
  for (const Case &c : cases) {
    // Made anew in each round, so the environment is restored between cases.
    ScopedEnv env;
    env.set("ZEL_TMP_DIR", c.zel);
    env.set("TMP", c.tmp);
    env.set("TEMP", c.temp);
    // A caller's buffer must hold kZelPathMax bytes; the function returns that same pointer on
    // success.
    char buffer[kZelPathMax];
    EXPECT_EQ(zelGetTmpDir(buffer), buffer);
    EXPECT_EQ(std::string(buffer), c.expected);
    // With a null argument the result is allocated, and the caller releases it with free.
    char *owned = zelGetTmpDir(nullptr);
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(std::string(owned), c.expected);
    free(owned);
  }
}

TEST(ZelGetTmpDir, NullWhenNoCandidateCanBeWritten) {
  TempTree t;
  ScopedEnv env;
  env.set("ZEL_TMP_DIR", t.path("missing"));
  env.set("TMP", std::nullopt);
  env.set("TEMP", "");
  // A removed working directory cannot take a file, even for root.
  ScopedCwd cwd(t.dir("gone"));
  // Linux allows removing a directory that is still some process's working directory. Nothing can
  // be created in it afterwards, so the last candidate fails as well.
  fs::remove(t.path("gone"));
  char buffer[kZelPathMax];
  EXPECT_EQ(zelGetTmpDir(buffer), nullptr);
  EXPECT_EQ(zelGetTmpDir(nullptr), nullptr);
}

// A directory is probed by creating a file named zelFileWritableTest in it and removing that
// again. A path to an existing file is judged without changing its contents.
TEST(ZelFileWritableTest, ProbesDirectoriesWithoutLeavingOrFollowingTheProbe) {
  TempTree t;
  std::string plain = t.dir("plain"), stale = t.dir("stale"), trap = t.dir("trap");
  // A probe left over from an earlier run must not make the directory look unwritable, and it is
  // gone after the test.
  t.file("stale/zelFileWritableTest", "old");
  std::string target = t.path("victim");
  // The link's target does not exist, so a create that followed the link would make "victim"
  // appear. The directory must be reported as not writable instead.
  fs::create_symlink(target, t.path("trap/zelFileWritableTest"));
  std::string file = t.file("file.txt", "keep");
  std::string missing = t.path("missing");
  struct Case {
    const char *path;
    int expected;
  } cases[] = {
      {nullptr, 0},       {"", 0},           {missing.c_str(), 0}, {plain.c_str(), 1},
      {stale.c_str(), 1}, {trap.c_str(), 0}, {file.c_str(), 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(zelFileWritableTest(c.path), c.expected) << (c.path ? c.path : "(null)");
  EXPECT_FALSE(fs::exists(t.path("plain/zelFileWritableTest")));
  EXPECT_FALSE(fs::exists(t.path("stale/zelFileWritableTest")));
  EXPECT_FALSE(fs::exists(target));  // the planted link was not followed
  std::ifstream in(file);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

// A file that cannot be opened reads as empty, so comparing the result with expected text also
// catches a missing file.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `text` through a descriptor the open helpers returned, checking
// what every such descriptor must be: blocking and not inherited.
void writeThrough(int fd, const std::string &text) {
  // O_NONBLOCK is a status flag of the open file and FD_CLOEXEC a flag of the descriptor, so they
  // need two different fcntl queries.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // The descriptor is used up here; callers must not close it again.
  close(fd);
}

// What may already lie at a log's name in a shared directory.
enum class Planted { Nothing, Regular, LinkToFile, DanglingLink, Fifo, FifoWithReader, Directory };

// One row per kind of obstacle; opens says whether zelOpenLogFile must succeed on it.
struct PlantedName {
  Planted kind;
  const char *what;
  bool opens;
};

// The two FIFO rows differ in what the system does. Opening one for writing blocks without a
// reader, or fails at once under O_NONBLOCK. With a reader the open itself succeeds, so refusing
// it takes a look at the file's type.
const PlantedName kPlanted[] = {
    {Planted::Nothing, "nothing", true},
    {Planted::Regular, "a regular file", true},
    {Planted::LinkToFile, "a link to a file", false},
    {Planted::DanglingLink, "a dangling link", false},
    {Planted::Fifo, "a FIFO nobody reads", false},
    {Planted::FifoWithReader, "a FIFO with a reader", false},
    {Planted::Directory, "a directory", false},
};

// Plants `kind` at `name` in `t`; a FIFO's reader, when there is one, is
// returned for the caller to close.
int plant(const TempTree &t, const std::string &name, Planted kind) {
  std::string path = t.path(name);
  switch (kind) {
    case Planted::Nothing: break;
    case Planted::Regular: t.file(name, "old\n"); break;
    case Planted::LinkToFile: fs::create_symlink(t.file("victim", "victim\n"), path); break;
    case Planted::DanglingLink: fs::create_symlink(t.path("created-through-link"), path); break;
    case Planted::Fifo: EXPECT_EQ(mkfifo(path.c_str(), 0600), 0); break;
    case Planted::FifoWithReader:
      EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
      // O_NONBLOCK lets the read end open at once although no writer exists yet; a plain open
      // would hang the test here.
      return open(path.c_str(), O_RDONLY | O_NONBLOCK);
    case Planted::Directory: t.dir(name); break;
  }
  // No reader to close.
  return -1;
}

TEST(ZelOpenLogFile, OpensOnlyARegularFileAndNeverBlocks) {
  for (bool append : {false, true}) {
    for (const PlantedName &p : kPlanted) {
      SCOPED_TRACE(std::string(p.what) + (append ? ", appending" : ", truncating"));
      // A new tree per combination, so neither the planted name nor a written log carries over to
      // the next one.
      TempTree t;
      int reader = plant(t, "name.log", p.kind);
      int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
      int fd = zelOpenLogFile(t.path("name.log").c_str(), flags, 0600);
      EXPECT_EQ(fd >= 0, p.opens);
      if (fd >= 0) writeThrough(fd, "new\n");
      // Kept open until after the call under test; closed earlier, the FIFO would count as having
      // no reader.
      if (reader >= 0) close(reader);
      if (p.kind == Planted::Regular) {
        EXPECT_EQ(slurp(t.path("name.log")), append ? "old\nnew\n" : "new\n");
      }
      if (p.kind == Planted::Nothing) {
        EXPECT_EQ(slurp(t.path("name.log")), "new\n");
      }
      // A link is never followed: its target keeps its text, or stays absent.
      if (p.kind == Planted::LinkToFile) {
        EXPECT_EQ(slurp(t.path("victim")), "victim\n");
      }
      // O_CREAT through the dangling link would have made this file. The check holds for the other
      // kinds as well, since none of them creates it.
      EXPECT_FALSE(fs::exists(t.path("created-through-link")));
    }
  }
}

TEST(ZelOpenLogFile, StreamAppendsOrTruncates) {
  TempTree t;
  std::string path = t.file("s.log", "old\n");
  // Appending comes first and leaves "old" and "line" in the file. The truncating round then has
  // both to remove, and a single "line" remains.
  for (int append : {1, 0}) {
    FILE *f = zelOpenLogStream(path.c_str(), append, 0600);
    ASSERT_NE(f, nullptr);
    fputs("line\n", f);
    fclose(f);
  }
  EXPECT_EQ(slurp(path), "line\n");
  fs::create_symlink(path, t.path("link.log"));
  EXPECT_EQ(zelOpenLogStream(t.path("link.log").c_str(), 1, 0600), nullptr);
}

// Both ways of resolving beneath a directory must refuse the same paths.
struct BeneathWay {
  const char *name;
  // Arguments are the directory's descriptor, the path beneath it, the open flags and the mode for
  // a new file.
  int (*open)(int, const char *, int, int);
};
const BeneathWay kBeneathWays[] = {
    {"in one call", zelOpenLogFileAt},
    {"component by component", zelOpenBeneathByWalk},
};

TEST(ZelOpenLogFileAt, StaysBeneathTheDirectoryAndFollowsNoLink) {
  // Repeated slashes and "." are accepted, as in "./sub//deeper/dump". Any ".." is refused, even
  // "sub/.." which would stay inside, and so are absolute paths, links at any position, the FIFO
  // and names that end as a directory.
  struct Case {
    const char *path;
    const char *writes;  // the file written, relative to the tree; null: refused
  } cases[] = {
      {"dump", "base/dump"},
      {"sub/dump", "base/sub/dump"},
      {"./sub//deeper/dump", "base/sub/deeper/dump"},
      {"linkdir/dump", nullptr},     // an inner directory that is a link
      {"sub/linkup/dump", nullptr},  // a deeper one, pointing outside
      {"sub/linkfile", nullptr},     // a final link
      {"../outside", nullptr},
      {"sub/../../outside", nullptr},
      {"sub/..", nullptr},
      {"/abs", nullptr},
      {"fifo", nullptr},
      {"sub/", nullptr},
      {"", nullptr},
  };
  for (const BeneathWay &way : kBeneathWays) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": \"" + c.path + "\"");
      TempTree t;
      std::string base = t.dir("base");
      t.dir("base/sub/deeper");
      t.dir("elsewhere");
      fs::create_symlink(t.path("elsewhere"), t.path("base/linkdir"));
      fs::create_symlink(t.path("elsewhere"), t.path("base/sub/linkup"));
      // The target is absent on purpose: following the link with O_CREAT would create it, and the
      // check that elsewhere is empty would fail.
      fs::create_symlink(t.path("elsewhere/file"), t.path("base/sub/linkfile"));
      ASSERT_EQ(mkfifo(t.path("base/fifo").c_str(), 0600), 0);
      // O_PATH gives a descriptor that only marks the place in the tree, which is enough to
      // resolve names from.
      int dirFd = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(dirFd, 0);
      int fd = way.open(dirFd, c.path, O_WRONLY | O_CREAT | O_APPEND, 0600);
      // The opened file does not depend on the directory's descriptor, so this can be closed
      // before writing.
      close(dirFd);
      EXPECT_EQ(fd >= 0, c.writes != nullptr);
      if (fd >= 0) writeThrough(fd, "dump\n");
      if (c.writes) {
        EXPECT_EQ(slurp(t.path(c.writes)), "dump\n");
      }
      EXPECT_TRUE(fs::is_empty(t.path("elsewhere")));
      // Both "../outside" and "sub/../../outside", taken from base, would land on this name.
      EXPECT_FALSE(fs::exists(t.path("outside")));
    }
  }
}

TEST(ZelOpenLogFileAt, ResolvesFromTheWorkingDirectory) {
  TempTree t;
  t.dir("sub");
  ScopedCwd cwd(t.root);
  // AT_FDCWD in place of a directory descriptor makes the working directory the starting point.
  int fd = zelOpenLogFileAt(AT_FDCWD, "sub/dump", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  writeThrough(fd, "x\n");
  EXPECT_EQ(slurp(t.path("sub/dump")), "x\n");
}

// The reading the escapes are written for: a backslash starts an escape only
// before n, r, t, x or another backslash.
std::string unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i], next = i + 1 < text.size() ? text[i + 1] : '\0';
    // strchr also finds the terminating zero, so a backslash at the end of the text, where next is
    // zero, needs the extra test to be kept as an ordinary character.
    if (c != '\\' || !strchr("nrtx\\", next) || next == '\0') {
      out += c;
      continue;
    }
    ++i;
    if (next == 'x') {
      // i stands on the "x" here, with two hex digits after it. For "\x1b[" that is i = 1: the
      // digits "1b" give 27, i moves to 3, and the loop goes on at "[".
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : '\\';
    }
  }
  return out;
}

TEST(ZelEscapeText, ControlBytesEscapedOrdinaryTextKept) {
  // A backslash is doubled only when what follows it in the output would make it read as an
  // escape. In two backslashes the first is doubled and the last, at the end, is not, which gives
  // three. One before a newline is doubled because the newline itself is written starting with a
  // backslash.
  struct Case {
    const char *text;
    const char *written;
  } cases[] = {
      {"", ""},
      {"plain text 1.0 \xc3\xa9", "plain text 1.0 \xc3\xa9"},  // UTF-8 stays
      {"a\nb\r\n", "a\\nb\\r\\n"},
      {"\x1b[31mred\tx", "\\x1b[31mred\\tx"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"C:\\dir\\file", "C:\\dir\\file"},  // a lone backslash stays readable
      {"end\\", "end\\"},
      {"literal \\n and \\x41", "literal \\\\n and \\\\x41"},
      {"\\\\", "\\\\\\"},
      {"\\\n", "\\\\\\n"},  // a backslash before an escaped newline
      {"\\\x1b", "\\\\\\x1b"},
      {"\\t\\r", "\\\\t\\\\r"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    char out[64];
    size_t need = zelEscapeText(c.text, out, sizeof out);
    EXPECT_EQ(std::string(out), c.written);
    EXPECT_EQ(need, strlen(c.written));
    // The temporary lives until the end of this statement, long enough for its c_str to be copied
    // into the string.
    EXPECT_EQ(std::string(ZelEscaped(c.text).c_str()), c.written);
    EXPECT_EQ(unescape(out), c.text);  // nothing written is ambiguous
  }
}

TEST(ZelEscapeText, ShortBufferNeverCutsAnEscape) {
  // Escaped, this is six characters, the newline taking two. Size 4 has room for three and the
  // terminator, but half an escape is not written, so "ab" remains; size 5 takes the whole escape
  // and size 7 everything.
  const char text[] = "ab\ncd";
  struct Case {
    size_t size;
    const char *written;
  } cases[] = {{1, ""}, {3, "ab"}, {4, "ab"}, {5, "ab\\n"}, {7, "ab\\ncd"}};
  for (const Case &c : cases) {
    // Filled with "z" so that a missing terminator shows up in the comparison.
    char out[8] = "zzzzzzz";
    // The result is the full length needed, whatever the size given, so a caller can detect a cut
    // or, with a null buffer and size 0 as below, measure first.
    EXPECT_EQ(zelEscapeText(text, out, c.size), 6u);
    EXPECT_EQ(std::string(out), c.written) << c.size;
  }
  EXPECT_EQ(zelEscapeText(text, nullptr, 0), 6u);
  const char *ordinary = "no escapes here";
  // Compares pointers, not text: ZelEscaped hands back the caller's own string here, so that
  // string must outlive it.
  EXPECT_EQ(ZelEscaped(ordinary).c_str(), ordinary);  // no copy when none is needed
}

}  // namespace
