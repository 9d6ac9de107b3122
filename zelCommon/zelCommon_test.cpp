/*
 * Runs the path, root-discovery and temporary-directory helpers against real files and compares
 * what they return. Most tests walk a table of cases, each row giving inputs and the expected
 * result. A throw-away directory tree holds the files, while scope guards change environment
 * variables or the working directory and put them back when they go out of scope. The discovery
 * tests share a fixture that builds several small installations side by side, so each case differs
 * only in program name, PATH and one switch. The helpers' process-wide state is never reset, so
 * just one test records a program name.
 */
#include "zelCommon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "zelCommonInternal.h"

namespace fs = std::filesystem;

namespace {

// A private directory tree, removed again at the end of the test.
struct TempTree {
  std::string root;
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
  // and root is taken only after the call.
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "zelCommonXXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // An empty rel gives the root without a trailing slash, so results can be compared with t.root
  // as plain strings.
  std::string path(const std::string &rel) const { return rel.empty() ? root : root + "/" + rel; }
  std::string dir(const std::string &rel) const {
    fs::create_directories(path(rel));
    return path(rel);
  }
  // The temporary stream is closed at the end of its statement, so the text is on disk before
  // chmod runs. chmod sets the mode outright, whatever the umask; 0755 carries the owner-execute
  // bit that zelIsExecutableFile looks for, 0644 does not.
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
  void set(const char *name, const std::optional<std::string> &value) {
    // Only the first change of a name saves its value. A loop that sets PATH on each round still
    // gets back the value from before the test, not the one from the previous round.
    if (!saved_.count(name)) {
      const char *old = getenv(name);
      // The old value is copied because the pointer from getenv may not survive the setenv below.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto &[name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Declare it after the TempTree it enters: locals are destroyed in reverse order, so the process
// leaves the directory before the tree is removed.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string &dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Folding takes the leftmost match each time. With backslashes, C:\a\b\..\..\c first becomes
// C:\a\..\c and then C:\c. At the top there is no directory left to drop, so /../../x becomes
// /../x and then /x.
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

// The table mixes tabs, double blanks and a CR LF ending, which must not shift the field count. A
// row named with .exe answers a program started without it and the other way round, and of two
// rows for one name the first wins.
TEST(ZelCommandTable, MatchesTheNameWithOrWithoutExeAndTakesTheFifthField) {
  TempTree t;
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
    // A null expected value must not reach the string comparison, even when the lookup wrongly
    // succeeds.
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
  // The doubled colon puts an empty element, the current directory, between a and b. The search
  // must pass over it and over the non-executable a/tool to reach b/tool.exe.
  std::string list = t.path("a") + "::" + t.path("b") + ":" + t.path("c");
  EXPECT_EQ(zelSearchPath("tool", list), exe);
  EXPECT_EQ(zelSearchPath("other", list), bat);
  EXPECT_EQ(zelSearchPath("absent", list), "");
  ScopedCwd cwd(t.path("b"));
  EXPECT_EQ(zelSearchPath("tool", t.path("a") + ":"), "./tool.exe");  // empty element: "."
}

// Each top-level directory is one scenario: prod and wint hold a valid marker, noexec has one
// without the execute bit, alone and exeonly have none, and strm and strmbat redirect to the
// server in prod through a command table.
class ZelDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    server = t.file("prod/tools/bin/zelNameServer", "", true);
    t.file("prod/tools/bin/zel_root.exe", "", true);
    t.file("wint/tools.wint/bin/zel_root.exe", "", true);
    t.file("wint/sub/prog", "", true);
    t.file("noexec/tools/bin/zel_root.exe", "", false);
    t.file("noexec/prog", "", true);
    t.file("alone/prog", "", true);
    t.file("strm/prog", "", true);
    t.file("strm/.command_table.dat", "prog a b c " + server + "\n");
    t.file("exeonly/tool.exe", "", true);
    t.file("strmbat/tool.bat", "", true);
    t.file("strmbat/.command_table.dat", "tool a b c " + server + "\n");
    // Programs with no nearer marker climb to this one, so those cases expect t.root. It also
    // shows that the climb passes over the marker in noexec.
    t.file("tools/bin/zel_root.exe", "", true);  // makes the tree root itself a root
    // Clears a setting inherited from the caller's environment, which would switch on the
    // command-table lookup.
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
      {"zelNameServer", t.path("alone") + ":" + t.path("prod/tools/bin"), false, t.path("prod"),
       server},
      {"tool", t.path("alone") + ":" + t.path("exeonly"), false, t.root, t.path("exeonly/tool.exe")},
      {t.path("strm/prog"), "", true, t.path("prod"), server},
      {t.path("strm/prog"), "", false, t.root, t.path("strm/prog")},
      // The table is keyed by the name as started, not by the file PATH gave.
      {"tool", t.path("strmbat"), true, t.path("prod"), server},
  };
  for (const Case &c : cases) {
    // PATH matters only for the bare names; a program containing a separator is never looked up
    // along it.
    env.set("PATH", c.pathEnv);
    // An empty value is enough, since discovery tests only whether the variable exists.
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
  // The working directory comes from getcwd, which returns a path with symbolic links resolved.
  // The expected paths are made canonical so that they match even when the temporary directory is
  // reached through a link.
  EXPECT_EQ(exePath, fs::canonical(server).string());
  EXPECT_EQ(root, fs::canonical(t.path("prod")).string());
}

TEST_F(ZelDiscovery, NoRootWithoutAMarkerOrAnExecutable) {
  // Without the marker at the tree root the climb goes on to the top of the file system. The test
  // therefore needs a temporary directory with no marker in any directory above it.
  fs::remove(t.path("tools/bin/zel_root.exe"));
  env.set("PATH", t.path("alone"));
  struct Case {
    std::string program;
  } cases[] = {{t.path("alone/prog")}, {t.path("noexec/prog")}, {"notOnPath"}, {""}};
  for (const Case &c : cases) {
    std::string exePath, root;
    EXPECT_FALSE(zelDiscoverRoot(c.program.c_str(), exePath, root)) << c.program;
  }
  // With PATH unset a bare name is not rejected: the message is printed and the name is joined to
  // the working directory, here prod/tools/bin, from where the climb reaches prod.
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
  // Holds only while no zelInit has run in this process, as the flag behind it is never cleared.
  EXPECT_EQ(zelIsOrvantaHier(), 0);  // before zelInit
  char *first[] = {server.data(), nullptr};
  char other[] = "/elsewhere/other";
  char *second[] = {other, nullptr};
  EXPECT_EQ(zelInit(nullptr, first), 0);
  EXPECT_EQ(zelInit(nullptr, second), 0);
  EXPECT_EQ(std::string(zelProgramName()), server);
  EXPECT_EQ(zelIsOrvantaHier(), 1);
  ASSERT_NE(zelRootDir(), nullptr);
  EXPECT_EQ(std::string(zelRootDir()), t.path("prod"));
  // With the marker gone a new search would no longer give prod, so the answer below has to come
  // from the remembered root.
  fs::remove(t.path("prod/tools/bin/zel_root.exe"));
  EXPECT_EQ(zelIsOrvantaHier(), 1);  // never searched again
}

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
  // Gives the last candidate, ".", a writable directory inside the tree, so the probe file is
  // never made where the tests were started.
  ScopedCwd cwd(cwdDir);
  for (const Case &c : cases) {
    // Made anew for each case, so the variables are restored before the next row sets its own.
    ScopedEnv env;
    env.set("ZEL_TMP_DIR", c.zel);
    env.set("TMP", c.tmp);
    env.set("TEMP", c.temp);
    char buffer[kZelPathMax];
    EXPECT_EQ(zelGetTmpDir(buffer), buffer);
    EXPECT_EQ(std::string(buffer), c.expected);
    // The same choice must come out when the function allocates the buffer, which the caller then
    // releases with free.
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
  // Removed only after it has been entered, because changing into a missing directory would throw.
  fs::remove(t.path("gone"));
  char buffer[kZelPathMax];
  EXPECT_EQ(zelGetTmpDir(buffer), nullptr);
  EXPECT_EQ(zelGetTmpDir(nullptr), nullptr);
}

TEST(ZelFileWritableTest, ProbesDirectoriesWithoutLeavingOrFollowingTheProbe) {
  TempTree t;
  std::string plain = t.dir("plain"), stale = t.dir("stale"), trap = t.dir("trap");
  // A probe file left over from earlier does not make the directory count as unwritable; it is
  // opened as it is and then deleted.
  t.file("stale/zelFileWritableTest", "old");
  std::string target = t.path("victim");
  // The link points at a file that does not exist. An open that followed it would create victim,
  // so the absence of that file afterwards shows that the link was refused.
  fs::create_symlink(target, t.path("trap/zelFileWritableTest"));
  std::string file = t.file("file.txt", "keep");
  std::string missing = t.path("missing");
  struct Case {
    const char *path;
    int expected;
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {missing.c_str(), 0},
      {plain.c_str(), 1},
      {stale.c_str(), 1},
      {trap.c_str(), 0},
      {file.c_str(), 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(zelFileWritableTest(c.path), c.expected) << (c.path ? c.path : "(null)");
  EXPECT_FALSE(fs::exists(t.path("plain/zelFileWritableTest")));
  EXPECT_FALSE(fs::exists(t.path("stale/zelFileWritableTest")));
  EXPECT_FALSE(fs::exists(target));  // the planted link was not followed
  std::ifstream in(file);
  std::string text;
  in >> text;
  // An existing file is opened for writing without truncation, so its content must survive the
  // test.
  EXPECT_EQ(text, "keep");
}

}  // namespace
