// SPDX-License-Identifier: MIT
// zelbb and zelMsgServer together, inside a private network namespace (the
// name server's port is fixed): every command, the shell, call-backs, the
// waiting get and read, and the server's real exits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/tempDir.h"
#include "vync.h"

namespace {

using V = std::vector<std::string>;

std::string bin(const std::string &program) { return zeltest::binPath(program); }

// Waits for a child's end: its exit code, or 128 + the signal.
int waitStatus(pid_t pid) {
  int st = 0;
  EXPECT_EQ(pid, zeltest::awaitChild(pid, -1, &st));
  return zeltest::exitCodeOf(st);
}

// A child process with pipes on its standard input and output.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string errPath, buffered;

  Child(const std::string &program, const V &args, const std::string &err) : errPath(err) {
    int inPipe[2], outPipe[2];
    EXPECT_EQ(0, pipe2(inPipe, O_CLOEXEC));
    EXPECT_EQ(0, pipe2(outPipe, O_CLOEXEC));
    int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(errFd, 0) << errPath;
    V argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    zeltest::SpawnOptions options;
    options.stdinFd = inPipe[0];
    options.stdoutFd = outPipe[1];
    options.stderrFd = errFd;
    pid = zeltest::spawnChild(argv, options);
    EXPECT_GT(pid, 0);
    close(errFd);
    close(inPipe[0]);
    close(outPipe[1]);
    in = inPipe[1];
    out = outPipe[0];
  }
  ~Child() {
    closeInput();
    if (out >= 0) close(out);
    zeltest::killChild(pid);
  }
  void write(const std::string &text) {
    ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(in, text.data(), text.size()));
  }
  void closeInput() {
    if (in >= 0) close(in);
    in = -1;
  }
  // The next line of output, without its end; "<eof>" when there is none.
  // The limit only guards against a hang.
  std::string readLine(int limitMs = 20000) {
    for (;;) {
      size_t nl = buffered.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return line;
      }
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, limitMs) <= 0) return "<no output>";
      char buf[4096];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return "<eof>";
      buffered.append(buf, static_cast<size_t>(n));
    }
  }
  std::string rest() {
    std::string all = buffered;
    for (std::string line; (line = readLine()) != "<eof>";) all += line + "\n";
    return all;
  }
  int finish() {
    closeInput();
    int st = waitStatus(pid);
    pid = -1;
    return st;
  }
};

struct Result {
  int status;
  std::string out, err;
};

class ZelbbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = std::make_unique<zeltest::TempDir>("zelbb_test_");
    ASSERT_TRUE(tmp->ok());
    dir = tmp->path();
    setenv("ZEL_TMP_DIR", dir.c_str(), 1);
    unsetenv("ZEL_DEBUG_VYN");
  }
  static void TearDownTestSuite() {
    Result r = zelbbIn({bin("zelns"), "die"});
    (void)r;
    tmp.reset();
  }
  void TearDown() override {
    if (server > 0) {
      zelbb({"exit", "0"});
      EXPECT_EQ(0, waitStatus(server)) << "the server ended badly (a sanitizer report?)";
    }
  }

  // Starts zelMsgServer attached, as our child, and waits for its export.
  void startServer(bool debugLog = false) {
    zeltest::SpawnOptions options;
    if (debugLog) options.extraEnv = {"ZEL_DEBUG_VYN=1"};
    server = zeltest::spawnChild({bin("zelMsgServer"), "-noDaemonize"}, options);
    ASSERT_GT(server, 0);
    // The export is only visible through the name server: ask until it shows.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!vynIsExported("zelMsgServer", "BB", "v1.0", nullptr, nullptr)) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no export of BB";
      ASSERT_EQ(0, zeltest::awaitChild(server, 0)) << "the server ended";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Runs argv with `input` on standard input; collects output and status.
  static Result zelbbIn(const V &argv, const std::string &input = "") {
    Child c(argv[0], V(argv.begin() + 1, argv.end()), dir + "/stderr");
    c.write(input);
    c.closeInput();
    std::string out = c.rest();
    int status = c.finish();
    return {status, out, zeltest::fileText(dir + "/stderr")};
  }
  static Result zelbb(const V &args, const std::string &input = "") {
    V argv{bin("zelbb")};
    argv.insert(argv.end(), args.begin(), args.end());
    return zelbbIn(argv, input);
  }
  std::unique_ptr<Child> shell() {
    return std::make_unique<Child>(bin("zelbb"), V{"shell"}, dir + "/shell-stderr");
  }

  // Asks until the reply shows: a departure reaches the server a moment
  // after the client has gone.
  void expectEventually(const V &args, const std::string &out) {
    Result r;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((r = zelbb(args)).out != out && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(out, r.out);
  }

  static std::unique_ptr<zeltest::TempDir> tmp;
  static std::string dir;
  pid_t server = -1;
};

std::unique_ptr<zeltest::TempDir> ZelbbTest::tmp;
std::string ZelbbTest::dir;

TEST_F(ZelbbTest, EveryCommand) {
  startServer();
  struct Step {
    V args;
    int status;
    const char *out;
  } steps[] = {
      {{"put", "(job 42)"}, 0, ""},
      {{"read", "(job ?x)"}, 0, "(job 42)\n"},
      {{"get", "(job ?x)"}, 0, "(job 42)\n"},
      {{"get", "(job ?x)"}, 1, "()\n"},
      {{"read", "(job ?x)"}, 1, "()\n"},
      {{"put", "(k 1 \"one\" \"/usr/lib\")"}, 0, ""},
      {{"put", "(k 2 \"two\" /usr/lib)"}, 0, ""},
      {{"readAll", "(k ?n ?s \"/usr\")"}, 0, "((k 1 \"one\" \"/usr/lib\"))\n"},
      {{"getAll", "(k ?n ?s ?p)"}, 0, "((k 2 \"two\" /usr/lib) (k 1 \"one\" \"/usr/lib\"))\n"},
      {{"getAll", "(k ?n ?s ?p)"}, 1, "()\n"},
      {{"replace", "(s ?x)", "(s new)"}, 0, "()\n"},
      {{"replace", "(s ?x)", "(s newer)"}, 0, "(s new)\n"},
      {{"remove", "(s ?x)"}, 0, ""},
      {{"read", "(s ?x)"}, 1, "()\n"},
      {{"put", "(r 1)"}, 0, ""},
      {{"put", "(r 2)"}, 0, ""},
      {{"removeAll", "(r ?x)"}, 0, ""},
      {{"readAll", "(r ?x)"}, 1, "()\n"},
      {{"send", "(z 1)"}, 0, ""},
      {{"read", "(z 1)"}, 1, "()\n"},
      {{"dput", "0", "(soon 1)"}, 0, ""},
      {{"read", "--wait", "10", "(soon ?x)"}, 0, "(soon 1)\n"},
      {{"get-exit-timeout"}, 0, "600\n"},
      {{"set-exit-timeout", "30", "0"}, 0, "30\n"},
      {{"set-exit-timeout", "40", "0"}, 0, "30\n"},
      {{"set-exit-timeout", "40", "1"}, 0, "40\n"},
      {{"dump"}, 0, ""},
      {{"reset"}, 0, ""},
      {{"debug"}, 0, ""},
      {{"put", "--help"}, 0, "usage: zelbb put PATTERN\n  store PATTERN until a client takes it\n"},
  };
  for (const Step &s : steps) {
    std::string line;
    for (const std::string &a : s.args) line += a + " ";
    Result r = zelbb(s.args);
    EXPECT_EQ(s.status, r.status) << line << r.err;
    EXPECT_EQ(s.out, r.out) << line;
    if (s.args[0] == "set-exit-timeout")  // undone when the board restarts: said
      EXPECT_NE(std::string::npos, r.err.find("only makes sense inside 'zelbb shell'")) << r.err;
    else EXPECT_EQ("", r.err) << line;
  }
}

TEST_F(ZelbbTest, ErrorsAreOneLineWithStatusTwo) {
  startServer();
  const V cases[] = {
      {"put", "(job 42"},
      {"put", "job"},
      {"bogus"},
      {"dput", "-5", "(late 1)"},
      {"dput", "x", "(a)"},
      {"get", "--wait"},
      {"put", "(a)", "(b)"},
      {"watch", "(?x 1)"},
      {"get", "--count", "1", "(a)"},
      {},
  };
  for (const V &args : cases) {
    Result r = zelbb(args);
    std::string name = args.empty() ? "no command" : args[0];
    EXPECT_EQ(2, r.status) << name;
    EXPECT_EQ("", r.out) << name;
    ASSERT_FALSE(r.err.empty()) << name;
    EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << r.err;
  }
  EXPECT_NE(std::string::npos, zelbb({"dput", "-5", "(late 1)"}).err.find("negative delay"));
  EXPECT_EQ(1, zelbb({"read", "(late ?x)"}).status);
}

TEST_F(ZelbbTest, NoServerReachableIsAnError) {
  // No server runs and none can be started from an empty directory.
  std::string lonely = dir + "/lonely";
  ASSERT_EQ(0, mkdir(lonely.c_str(), 0755));
  // A copy, since a program found beside the command is looked for beside its real file.
  std::string copy = "cp '" + bin("zelbb") + "' '" + lonely + "/zelbb'";
  ASSERT_EQ(0, system(copy.c_str()));
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  // Set after `cp` has run, which still needs the normal path. The old value is restored right
  // after the one run it is meant for.
  setenv("PATH", lonely.c_str(), 1);
  Result r = zelbbIn({lonely + "/zelbb", "get", "(a)"});
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.err.find("zelbb: cannot reach the message server")) << r.err;
  Result ending = zelbb({"exit", "0"});  // starts no server just to end it
  EXPECT_EQ(2, ending.status);
  // Shows that `exit` did not start a server on the way. `server` is still -1, so TearDown has
  // nothing to end.
  EXPECT_FALSE(vynIsExported("zelMsgServer", "BB", "v1.0", nullptr, nullptr));
}

// The network's name server on another host that does not answer: exit 2
// within the limit, one line naming that host, and no name server started
// here (nor a board, which would need one).
TEST_F(ZelbbTest, UnreachableNetworkNameServerIsOneLineAndStartsNothing) {
  zelbbIn({bin("zelns"), "die"});
  // A link with nothing behind it: what goes to 10.77.2.9 is never answered.
  ASSERT_EQ(0,
            system("ip link add lancA type veth peer name lancB && ip addr add 10.77.2.1/24 dev lancA && "
                   "ip link set lancA up && ip link set lancB up"));
  struct Case {
    const char *what;
    V args;
    bool viaEnvironment;
  } const cases[] = {
      {"ZEL_NS_HOST", {"put", "(lan 1)"}, true},
      {"--ns-host", {"--ns-host", "10.77.2.9", "put", "(lan 1)"}, false},
      {"--ns-host after the command", {"read", "(lan ?x)", "--ns-host", "10.77.2.9"}, false},
  };
  for (const Case &c : cases) {
    if (c.viaEnvironment) setenv("ZEL_NS_HOST", "10.77.2.9", 1);
    auto start = std::chrono::steady_clock::now();
    Result r = zelbb(c.args);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                    start);
    unsetenv("ZEL_NS_HOST");
    EXPECT_EQ(2, r.status) << c.what;
    EXPECT_LT(ms.count(), 12000) << c.what;
    EXPECT_EQ(0u, r.err.rfind("zelbb: no name server at 10.77.2.9 (port 7325): ", 0))
        << c.what << ": " << r.err;
    EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << c.what << ": " << r.err;
    EXPECT_NE(0, zelbbIn({bin("zelns"), "version"}).status) << c.what << ": a name server was started here";
  }
  EXPECT_EQ(0, system("ip link del lancA"));
}

TEST_F(ZelbbTest, ShellWatchesAndPutsFromOneClient) {
  startServer();
  Result r = zelbb({"shell"},
                   "watch (job ?n \"test\" ?p) --count 1 --timeout 20\n"
                   "put (job 7 \"test\" /tmp)\n"
                   "get-exit-timeout\n");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("watching (job ?n \"test\" ?p) as clause 1\n(job 7 \"test\" /tmp)\n600\n", r.out);
}

TEST_F(ZelbbTest, PputLeavesWithItsClientPutStays) {
  startServer();
  Result r = zelbb({"shell"}, "pput (p 1)\nput (p 2)\nreadAll (p ?x)\n");
  // Inside the session both patterns are visible; once the client has gone, the one from pput must
  // disappear.
  EXPECT_EQ("((p 2) (p 1))\n", r.out);
  expectEventually({"readAll", "(p ?x)"}, "((p 2))\n");
}

TEST_F(ZelbbTest, WatchSeesOtherClientsInOrder) {
  startServer();
  auto watcher = shell();
  watcher->write("watch (w ?x) --count 2\nwatch (w 2) --count 1\n");
  // Each reply names its clause; both are registered now.
  ASSERT_EQ("watching (w ?x) as clause 1", watcher->readLine());
  ASSERT_EQ("watching (w 2) as clause 2", watcher->readLine());
  EXPECT_EQ(0, zelbb({"put", "(w 1)"}).status);
  EXPECT_EQ(0, zelbb({"send", "(w 2)"}).status);
  EXPECT_EQ(0, zelbb({"put", "(w 3)"}).status);
  watcher->closeInput();
  EXPECT_EQ("(w 1)\n(w 2)\n(w 2)\n", watcher->rest());
  EXPECT_EQ(0, watcher->finish());
  EXPECT_EQ("((w 3) (w 1))\n", zelbb({"readAll", "(w ?x)"}).out);
}

TEST_F(ZelbbTest, StandaloneWatchEndsWithCountOrTime) {
  startServer();
  Result none = zelbb({"watch", "(quiet ?x)", "--count", "1", "--timeout", "0.2"});
  EXPECT_EQ(1, none.status);
  EXPECT_EQ("", none.out);
  Child watch(bin("zelbb"), V{"watch", "(loud ?x)", "--count", "2"}, dir + "/watch-stderr");
  // Send until the watch has had its two: it may register after the first sends.
  V lines;
  for (int i = 0; lines.size() < 2 && i < 400; ++i) {
    Result sent = zelbb({"send", "(loud " + std::to_string(i) + ")"});
    ASSERT_EQ(0, sent.status) << sent.err;  // a lost send would show as a gap below
    pollfd p{watch.out, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) lines.push_back(watch.readLine());
    ASSERT_TRUE(lines.empty() || lines.back() != "<eof>") << zeltest::fileText(dir + "/watch-stderr");
  }
  ASSERT_EQ(2u, lines.size());
  int first = std::stoi(lines[0].substr(6));
  EXPECT_EQ("(loud " + std::to_string(first + 1) + ")", lines[1]);
  EXPECT_EQ("<eof>", watch.readLine());
  EXPECT_EQ(0, watch.finish());
}

TEST_F(ZelbbTest, WaitingGetWakesOnPut) {
  startServer();
  auto waiter = shell();
  waiter->write("get --wait 20 (late ?x)\n");
  // The delay of one second gives the waiting get time to register. Should the pattern come first,
  // the query finds it directly.
  EXPECT_EQ(0, zelbb({"dput", "1", "(late 1)"}).status);
  EXPECT_EQ("(late 1)", waiter->readLine());
  EXPECT_EQ(0, waiter->finish());
  EXPECT_EQ(1, zelbb({"read", "(late ?x)"}).status);  // taken, not read
  Result timedOut = zelbb({"get", "--wait", "0.2", "(never ?x)"});
  // A wait that runs out looks like a plain get without a match: () and status 1.
  EXPECT_EQ(1, timedOut.status);
  EXPECT_EQ("()\n", timedOut.out);
}

TEST_F(ZelbbTest, ServerEndsWhenLastClientLeavesWithoutPutPatterns) {
  startServer();
  EXPECT_EQ(0, zelbb({"pput", "(mine 1)"}).status);
  EXPECT_EQ(0, waitStatus(server));
  // The server has been reaped; without this TearDown would try to end it and wait for it a second
  // time.
  server = -1;
}

TEST_F(ZelbbTest, ServerEndsAfterTheExitTimeout) {
  startServer();
  // RESET 1 makes the delay of one second count over an earlier setting. The put pattern outlives
  // its client, unlike the pput of the test before.
  Result r = zelbb({"shell"}, "set-exit-timeout 1 1\nput (keep 1)\n");
  EXPECT_EQ("1\n", r.out);
  EXPECT_EQ(0, waitStatus(server));
  server = -1;
}

TEST_F(ZelbbTest, ExitEndsWithTheGivenStatus) {
  startServer();
  EXPECT_EQ(0, zelbb({"exit", "7"}).status);
  // The status travels from the command line through the server to its parent, so a value other
  // than 0 to 2 is used.
  EXPECT_EQ(7, waitStatus(server));
  server = -1;
}

// The first board's session lock, not its listing, turns a second one
// away: also when its export was withdrawn behind its back. zelbb then
// waits for the first board to export itself again instead of splitting
// the session.
TEST_F(ZelbbTest, SecondServerReportsAlreadyActive) {
  startServer();
  EXPECT_EQ(0, zelbb({"put", "(kept 1)"}).status);
  int port = 0;
  ASSERT_TRUE(vynIsExported("zelMsgServer", "BB", "v1.0", nullptr, &port));
  char host[256] = {};
  ASSERT_EQ(0, gethostname(host, sizeof host - 1));
  for (bool withdrawn : {false, true}) {
    SCOPED_TRACE(withdrawn ? "export withdrawn" : "export listed");
    if (withdrawn) {
      ASSERT_EQ(0, zelbbIn({bin("zelns"), "unexport", host, std::to_string(port)}).status);
      ASSERT_FALSE(vynIsExported("zelMsgServer", "BB", "v1.0", nullptr, nullptr));
    }
    pid_t second = zeltest::spawnChild({bin("zelMsgServer"), "-noDaemonize"});
    ASSERT_GT(second, 0);
    EXPECT_EQ(1, waitStatus(second));
    EXPECT_EQ("#initFuncs#BB Already active\n",
              zeltest::fileText(dir + "/zelBB_" + std::to_string(second) + ".log"));
  }
  // zelbb starts a board that steps aside, and reaches the first one once
  // it has exported itself again.
  Result r = zelbb({"read", "(kept ?x)"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("(kept 1)\n", r.out);
  EXPECT_EQ("600\n", zelbb({"get-exit-timeout"}).out);  // the first one serves on
}

TEST_F(ZelbbTest, InterruptIsLoggedAndIgnored) {
  startServer(true);
  ASSERT_EQ(0, kill(server, SIGINT));
  std::string log = dir + "/msg_" + vynDefaultSessionName() + "_" + std::to_string(server) + ".log";
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (zeltest::fileText(log).find("#interruptHandler# 2\n") == std::string::npos &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(std::string::npos, zeltest::fileText(log).find("#interruptHandler# 2\n"));
  EXPECT_EQ(0u, zeltest::fileText(log).find("#initMatch# enter\n#initFuncs# enter\n"));  // start order
  EXPECT_EQ("600\n", zelbb({"get-exit-timeout"}).out);
}

TEST_F(ZelbbTest, VersionOption) {
  Result r = zelbbIn({bin("zelMsgServer"), "-V"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, r.out.find("@(#)$ZEL: zelMsgServer 08.01 05/14/2008 14:44 (wint-32 ")) << r.out;
  // Only the fixed start and the last four characters are compared; what stands between them is
  // left open.
  EXPECT_EQ(") $\n", r.out.substr(r.out.size() - 4));
}

// What the board would drop unseen is refused before it is sent, as watch
// refuses the same shapes: one line, status 2, nothing stored.
TEST_F(ZelbbTest, PatternsTheBoardWouldDropAreRefused) {
  startServer();
  const char *shapes[][2] = {{"((nested) first)", "a list"},
                             {"(1.5 x)", "a float"},
                             {"(#<proc p 3> x)", "a procedure reference"},
                             {"(?x 1)", "a variable"},
                             {"(__VYNVAR__ 1)", "the board's wildcard"}};
  for (const auto &shape : shapes) {
    const V cases[] = {{"put", shape[0]},
                       {"pput", shape[0]},
                       {"dput", "0", shape[0]},
                       {"send", shape[0]},
                       {"replace", "(q ?x)", shape[0]}};
    for (const V &args : cases) {
      Result r = zelbb(args);
      EXPECT_EQ(2, r.status) << args[0] << " " << shape[0];
      EXPECT_EQ("", r.out);
      EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << r.err;
      EXPECT_NE(std::string::npos, r.err.find(std::string("first element is ") + shape[1])) << r.err;
    }
  }
  // The shapes it keeps still pass.
  for (const char *kept : {"(sym 1)", "(7 x)", "(\"s\" x)", "(() x)"})
    EXPECT_EQ(0, zelbb({"put", kept}).status) << kept;
  EXPECT_EQ("((sym 1))\n", zelbb({"readAll", "(sym ?x)"}).out);
}

// A standalone watch says when its clause is registered, so a script can
// wait for that line before it puts; --with-id prints (MATCH ID).
TEST_F(ZelbbTest, WatchSaysWhenItWatchesAndWithIdShowsTheClause) {
  startServer();
  std::string err = dir + "/watch-stderr";
  Child watch(bin("zelbb"), V{"watch", "(job ?n \"test\" ?p)", "--count", "1", "--with-id"}, err);
  std::string line;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((line = zeltest::fileText(err)).find('\n') == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no watching line";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string prefix = "zelbb: watching (job ?n \"test\" ?p) as clause ";
  ASSERT_EQ(0u, line.find(prefix)) << line;
  std::string id = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  EXPECT_EQ(0, zelbb({"put", "(job 7 \"test\" \"/tmp\")"}).status);  // at once: never missed
  EXPECT_EQ("((job 7 \"test\" \"/tmp\") " + id + ")", watch.readLine());
  EXPECT_EQ(0, watch.finish());

  // In a shell each watch's reply line names its clause, and the ids tell
  // the call-backs apart.
  Result r = zelbb({"shell"},
                   "watch (a ?x) --count 1 --with-id\n"
                   "watch (b ?x) --count 1 --with-id\n"
                   "put (b 2)\nput (a 1)\n");
  EXPECT_EQ(0, r.status) << r.err;
  int a = std::stoi(id) + 1, b = a + 1;
  EXPECT_EQ("watching (a ?x) as clause " + std::to_string(a) + "\nwatching (b ?x) as clause " +
                std::to_string(b) + "\n((b 2) " + std::to_string(b) + ")\n((a 1) " + std::to_string(a) +
                ")\n",
            r.out);
}

// What a one-shot command line undoes at once is said; a shell is quiet.
TEST_F(ZelbbTest, OneShotPputAndExitTimeoutWarn) {
  startServer();
  EXPECT_EQ(0, zelbb({"put", "(stay 1)"}).status);  // keeps the board up between the calls
  for (const V &args : {V{"pput", "(gone 1)"}, V{"set-exit-timeout", "30", "1"}}) {
    Result r = zelbb(args);
    EXPECT_EQ(0, r.status) << args[0];
    EXPECT_EQ(0u, r.err.find("zelbb: warning: ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("only makes sense inside 'zelbb shell'")) << r.err;
  }
  Result shell = zelbb({"shell"}, "pput (gone 2)\nset-exit-timeout 30 1\n");
  EXPECT_EQ(0, shell.status);
  EXPECT_EQ("30\n", shell.out);
  EXPECT_EQ("", shell.err);
}

TEST_F(ZelbbTest, JsonAndLines) {
  startServer();
  ASSERT_EQ(0,
            zelbb({"put", "(j \"b\\xff\" 2.5 0.1 sym #<proc p 3> (a . b) () -1 \"caf\303\251\")"}).status);
  ASSERT_EQ(0, zelbb({"put", "(j 2)"}).status);
  struct Case {
    V args;
    int status;
    std::string out;
  } cases[] = {
      {{"--json", "read", "(j ?a ?b ?c ?d ?e ?f ?g ?h ?i)"},
       0,
       "[{\"symbol\": \"j\"}, \"b\\udcff\", {\"float\": 2.5}, {\"float\": 0.1}, {\"symbol\": \"sym\"}, "
       "{\"proc\": \"p\", \"client\": 0}, {\"list\": [{\"symbol\": \"a\"}], \"tail\": {\"symbol\": "
       "\"b\"}}, "
       "null, -1, \"caf\303\251\"]\n"},
      {{"read", "--json", "(nothing)"}, 1, "null\n"},
      {{"readAll", "--json", "(nothing)"}, 1, "[]\n"},
      {{"readAll", "--json", "(j ?x)"}, 0, "[[{\"symbol\": \"j\"}, 2]]\n"},
      {{"readAll", "--lines", "(j ?x ...)"}, 1, ""},
      {{"--lines", "readAll", "(nothing)"}, 1, ""},
      {{"put", "(j 3)"}, 0, ""},
      {{"readAll", "--lines", "(j ?x)"}, 0, "(j 3)\n(j 2)\n"},
      {{"--json", "--lines", "getAll", "(j ?x)"},
       0,
       "[{\"symbol\": \"j\"}, 3]\n[{\"symbol\": \"j\"}, 2]\n"},
      {{"--json", "get-exit-timeout"}, 0, "600\n"},
      {{"shell", "--json"}, 2, ""},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &a : c.args) line += a + " ";
    Result r = zelbb(c.args);
    EXPECT_EQ(c.status, r.status) << line << r.err;
    EXPECT_EQ(c.out, r.out) << line;
  }
  Result shell = zelbb({"--json", "shell"},
                       "watch (w ?x) --count 1 --with-id\nput (w \"x\")\nread (none)\n");
  EXPECT_EQ(
      "{\"watching\": [{\"symbol\": \"w\"}, {\"variable\": \"?x\"}], \"clause\": 1}\n"
      "[[{\"symbol\": \"w\"}, \"x\"], 1]\nnull\n",
      shell.out);
}

// Help, versions, --opt=value and bad options the way other tools take
// them; all answered without any server.
TEST_F(ZelbbTest, OptionConventions) {
  struct Case {
    V args;
    int status;
    const char *outStart;
    const char *err;
  } cases[] = {
      {{"-h"}, 0, "usage: zelbb [--json]", ""},
      {{"--help"}, 0, "usage: zelbb [--json]", ""},
      {{"get", "-h"}, 0, "usage: zelbb get [--wait SECONDS] QUERY\n", ""},
      {{"watch", "--help"}, 0, "usage: zelbb watch CLAUSE", ""},
      {{"-h", "put"}, 0, "usage: zelbb put PATTERN\n", ""},
      {{"help"}, 0, "usage: zelbb [--json]", ""},
      {{"help", "get"}, 0, "usage: zelbb get [--wait SECONDS] QUERY\n", ""},
      {{"help", "shell"}, 0, "usage: zelbb shell\n", ""},
      {{"help", "bogus"}, 2, "", "zelbb: help takes one command name (see 'zelbb --help')\n"},
      {{"shell", "-h"}, 0, "usage: zelbb shell\n", ""},
      {{"pput", "-h"}, 0, "usage: zelbb pput PATTERN\n", ""},
      {{"set-exit-timeout", "-h"}, 0, "usage: zelbb set-exit-timeout SECONDS RESET\n", ""},
      {{"--version"}, 0, "zelbb (zel) ", ""},
      {{"get", "--bogus", "(a)"}, 2, "", "zelbb: get: unknown option '--bogus' (see 'zelbb get --help')\n"},
      {{"put", "--wait", "1", "(a)"},
       2,
       "",
       "zelbb: put: unknown option '--wait' (see 'zelbb put --help')\n"},
      {{"get", "--wait"}, 2, "", "zelbb: get: option '--wait' needs a value (see 'zelbb get --help')\n"},
      {{"get", "--wait=x", "(a)"}, 2, "", "zelbb: get: --wait needs a number of seconds\n"},
      {{"--json=1", "get", "(a)"}, 2, "", "zelbb: option '--json' takes no value (see 'zelbb --help')\n"},
      {{"-x"}, 2, "", "zelbb: unknown option '-x' (see 'zelbb --help')\n"},
      {{"dput", "-5", "(late 1)", "--bogus"},
       2,
       "",
       "zelbb: dput: unknown option '--bogus' (see 'zelbb dput --help')\n"},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &a : c.args) line += a + " ";
    Result r = zelbb(c.args);
    EXPECT_EQ(c.status, r.status) << line << r.err;
    EXPECT_EQ(0u, r.out.find(c.outStart)) << line << r.out;
    EXPECT_EQ(c.err, r.err) << line;
    // Help is read on a terminal: no line wraps at 80 columns.
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) EXPECT_LE(l.size(), 80u) << line << ": " << l;
  }
  EXPECT_FALSE(vynIsExported("zelMsgServer", "BB", "v1.0", nullptr, nullptr))
      << "a usage answer started a board";
  startServer();
  Result waited = zelbb({"get", "--wait=0.05", "(a)"});
  EXPECT_EQ(1, waited.status) << waited.err;
  Result shell = zelbb({"shell"}, "put (a 1)\n\nbogus 1\nput (a\nput job\nget --wait\n");
  EXPECT_EQ(2, shell.status);
  EXPECT_EQ(
      "zelbb: line 3: unknown command 'bogus' (try 'help')\n"
      "zelbb: line 4: unclosed value at column 5\n"
      "zelbb: line 5: put: not a list: job\n"
      "zelbb: line 6: get: option '--wait' needs a value (see 'zelbb get --help')\n",
      shell.err);
}

TEST_F(ZelbbTest, SessionOptionPicksTheBoard) {
  startServer();
  EXPECT_EQ(0, zelbb({"put", "(here 1)"}).status);
  EXPECT_EQ(0, zelbb({"--session", "zelbb-other", "put", "(there 1)"}).status);
  EXPECT_EQ(1, zelbb({"read", "(there ?x)"}).status);
  EXPECT_EQ("(there 1)\n", zelbb({"read", "--session=zelbb-other", "(there ?x)"}).out);
  EXPECT_EQ(1, zelbb({"--session", "zelbb-other", "read", "(here ?x)"}).status);
  Result listed = zelbbIn({bin("zelns"), "lookup", "zelbb-other", "zelMsgServer", "BB"});
  EXPECT_EQ(0, listed.status) << listed.err;
  EXPECT_EQ(0, zelbb({"--session", "zelbb-other", "exit", "0"}).status);
}

// A shell on a terminal prompts and edits lines: the arrow key brings back
// the line before.
TEST_F(ZelbbTest, TerminalShellPromptsAndRecallsLines) {
  startServer();
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  std::string slave = ptsname(master);
  // Ours is closed once the shell has its own: the terminal hangs up when
  // the shell closes it.
  int terminal = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  zeltest::SpawnOptions options;
  options.stdinFd = options.stdoutFd = options.stderrFd = terminal;
  pid_t pid = zeltest::spawnChild({bin("zelbb"), "shell"}, options);
  close(terminal);
  ASSERT_GT(pid, 0);
  std::string seen;
  size_t matched = 0;  // the end of the last text waited for
  // Reads until `want` shows after the last text waited for (the limit only
  // guards against a hang).
  auto until = [&](const std::string &want) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.find(want, matched) == std::string::npos && std::chrono::steady_clock::now() < limit) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    size_t at = seen.find(want, matched);
    if (at == std::string::npos) return false;
    matched = at + want.size();
    return true;
  };
  auto type = [&](const std::string &keys) {
    ASSERT_EQ(static_cast<ssize_t>(keys.size()), write(master, keys.data(), keys.size()));
  };
  // A reply starts its line ("\r"); the echo of a typed line does not.
  const std::string reply = "\r(tty 1)\r\n";
  EXPECT_TRUE(until("zelbb> ")) << seen;
  type("put (tty 1)\r");
  EXPECT_TRUE(until("zelbb> ")) << seen;
  type("read (tty ?x)\r");
  EXPECT_TRUE(until(reply)) << seen;
  EXPECT_TRUE(until("zelbb> ")) << seen;
  type("\x1b[A\r");  // the line before, once more
  EXPECT_TRUE(until(reply)) << seen;
  EXPECT_TRUE(until("zelbb> ")) << seen;
  type("\x04");
  int st = -1;
  // Waits for the end, reading what the shell still writes.
  for (int i = 0; i < 2000 && zeltest::awaitChild(pid, 0, &st) == 0; ++i) {
    st = -1;
    pollfd p{master, POLLIN, 0};
    char buf[512];
    if (poll(&p, 1, 10) <= 0) continue;
    if (read(master, buf, sizeof buf) > 0) continue;
    // The terminal hung up: the shell closed it on its way out (polling on
    // would spin and could give up before the exit is reported).
    zeltest::awaitChild(pid, -1, &st);
    break;
  }
  if (st == -1) zeltest::killChild(pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << seen;
  close(master);
}

}  // namespace
