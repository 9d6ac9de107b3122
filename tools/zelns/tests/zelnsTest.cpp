// SPDX-License-Identifier: MIT
// zelns against the real name server, inside a private network namespace
// (the server's port is fixed). Every subcommand, its output forms, its
// exit statuses and its error paths.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nsclientpp.h"
#include "support/process.h"
#include "support/sockets.h"
#include "support/tempDir.h"

namespace {

// status is what waitExit returned, compared in the tests with the exit statuses 0, 1 and 2. out
// and err hold the whole text of both streams, read back once the run has ended.
struct Result {
  int status;
  std::string out, err;
};

// Starts `program args` with stdout into `outFd` and stderr into `errPath`.
void spawn(zeltest::Child &child, const std::string &program, const std::vector<std::string> &args,
           int outFd, const std::string &errPath, const std::string &workDir = "") {
  // The first word of an argument vector is the program itself, so callers pass in args only what
  // follows it.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  child.stdoutTo(outFd);
  child.stderrTo(errPath);
  if (!workDir.empty()) child.startIn(workDir);
  // EXPECT records a failed start but does not return, so the caller still goes on to close its
  // descriptor and wait.
  EXPECT_TRUE(child.start(argv));
}

// Long enough for any run here; a hung one fails instead of blocking.
constexpr int kRunMs = 120000;

// googletest builds a new fixture for each TEST_F, so every test has its own folder, server child
// and listeners. The server is not started in SetUp, because some tests need its port unused; a
// test that wants one calls startServer first.
class ZelnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    // Must come before a child is started, since a process gets its copy of the environment at
    // that moment. The tests then look for the server's log and dumps under dir_.
    setenv("ZEL_TMP_DIR", dir_.c_str(), 1);
  }

  void startServer() {
    int devnull = open("/dev/null", O_WRONLY);
    // In the test's folder: the server writes its dumps where it runs.
    spawn(server_, zeltest::binPath("zelNameServer"), {"-noDaemonize"}, devnull, "/dev/null", dir_);
    // The server has its own copy of the descriptor by now, so this closes only the test's one.
    close(devnull);
    // Ready once it answers a whole request (a bare connect would hold the
    // single-threaded server until its read limit).
    std::string v;
    // Up to 1000 tries with a pause of 10 ms after each failure, so about 10 s plus the time of
    // the calls themselves. The first NSC_OK ends the loop early.
    for (int i = 0; i < 1000 && nscServerVersion(NscEndpoint(), &v) != NSC_OK; ++i) usleep(10000);
    // In a helper ASSERT returns from the helper only: after a failure here the test body still
    // runs on, with the failure recorded.
    ASSERT_FALSE(v.empty()) << "name server did not come up";
  }

  // Runs the client to its end and collects its output. Files take the output rather than pipes: a
  // pipe that nobody reads while waitExit blocks could fill up and stall a client with a long
  // list. Both files are used again by the next call, which is why Result holds the texts and not
  // the paths.
  Result zelns(const std::vector<std::string> &args) {
    std::string outPath = dir_ + "/out", errPath = dir_ + "/err";
    // O_TRUNC drops what the previous run left. Without it a short output would be followed by the
    // tail of a longer earlier one.
    int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    zeltest::Child run;
    spawn(run, zeltest::binPath("zelns"), args, fd, errPath);
    close(fd);
    int st = run.waitExit(kRunMs);
    return {st, zeltest::fileText(outPath), zeltest::fileText(errPath)};
  }

  // A port that takes connections (so the server's probes find it alive).
  uint16_t livePort() {
    // Nobody has to accept for a probe to succeed, as the kernel completes connections to a
    // listening socket up to its backlog. live_ keeps the socket open until the test ends, and
    // live_.back() is the one made last, which some tests use to reach its descriptor.
    live_.push_back(std::make_unique<zeltest::Listener>(64));
    EXPECT_NE(live_.back()->port, 0);
    return live_.back()->port;
  }

  // Asks the server through the client library and not through the tool, so a test can check
  // single fields without parsing a table.
  std::vector<NscTuple> interests() {
    std::vector<NscTuple> list;
    EXPECT_EQ(nscListNotifyRequests(NscEndpoint(), &list), NSC_OK);
    return list;
  }

  // The order of these members matters: dir_ is initialised from tmp_, so tmp_ comes first.
  // Destruction runs backwards, so the listeners and the server object go before the folder does.
  zeltest::TempDir tmp_{"zelns_test_"};
  const std::string dir_ = tmp_.path();
  zeltest::Child server_;
  std::vector<std::unique_ptr<zeltest::Listener>> live_;
};

// Two versions of one service, 1.2 without an address and 2.0 with one, are followed through
// export, lookup, list and withdrawal. Their different ports and process ids show which record an
// answer came from.
TEST_F(ZelnsTest, ExportLookupListUnexport) {
  startServer();
  std::string p1 = std::to_string(livePort()), p2 = std::to_string(livePort());
  ASSERT_EQ(zelns({"export", "work", "zelEd", "edit", "1.2", "localhost", p1, "11", "5"}).status, 0);
  ASSERT_EQ(zelns({"export", "work", "zelEd", "edit", "2.0", "localhost", p2, "12", "6", "--addr",
                   "127.0.0.1"})
                .status,
            0);

  // The session was exported as "work" and is asked for as "Work": the lookup has to match
  // regardless of case, and the row shows the spelling of the query. With no pattern the newest
  // version, 2.0, wins.
  Result r = zelns({"lookup", "Work", "zelEd", "edit"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The blanks fit a port of five digits: PORT and three blanks are 7 characters, as are five
  // digits and the two blanks between columns.
  EXPECT_EQ(r.out,
            "SESSION  TOOL   SERVICE  VERSION  HOST       PORT   PID  PROTOCOL\n"
            "Work     zelEd  edit     2.0      localhost  " +
                p2 + "  12   6\n");
  // The pattern that arrives is ^1\. with the dot made plain, so it picks 1.2 although 2.0 is
  // newer. The address is shown but empty, because 1.2 was exported without one.
  r = zelns({"--json", "lookup", "work", "zelEd", "edit", "^1\\.", "--addr"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"session\": \"work\", \"tool\": \"zelEd\", \"service\": \"edit\", "
            "\"version\": \"1.2\", \"host\": \"localhost\", \"address\": \"\", \"port\": " +
                p1 + ", \"pid\": 11, \"protocol\": 5}\n");
  r = zelns({"lookup", "work", "zelEd", "edit", "^2", "--addr", "--check-port"});
  EXPECT_NE(r.out.find("127.0.0.1"), std::string::npos) << r.out;

  r = zelns({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // find returns npos, the largest value, when "2.0" is absent, so this also fails if the newer
  // record is not listed at all.
  EXPECT_LT(r.out.find("2.0"), r.out.find("1.2")) << "newest first:\n" << r.out;
  r = zelns({"--json", "list"});
  EXPECT_EQ(r.out.substr(0, 2), "[{") << r.out;
  EXPECT_NE(r.out.find(",\n {"), std::string::npos) << r.out;

  // Withdrawal goes by host and port. Only 2.0 sits on p2, so ^2 misses from here on while ^1 is
  // still found.
  EXPECT_EQ(zelns({"unexport", "localhost", p2}).status, 0);
  r = zelns({"lookup", "work", "zelEd", "edit", "^2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no service"), std::string::npos) << r.err;
  // With --json a miss still puts a value on stdout, so a reader of the output always has
  // something to parse.
  EXPECT_EQ(zelns({"--json", "lookup", "work", "zelEd", "edit", "^2"}).out, "null\n");
  EXPECT_EQ(zelns({"lookup", "work", "zelEd", "edit", "^1"}).status, 0);
}

// A list longer than one reply buffer of the server arrives whole.
TEST_F(ZelnsTest, LongList) {
  startServer();
  uint16_t port = livePort();
  int fd = live_.back()->sock;
  // Listing makes the server probe registered ports, and here 400 records share one. The thread
  // takes the connections off the queue, which could otherwise fill and leave probes waiting.
  std::thread answerProbes([fd] {
    for (int c; (c = accept(fd, nullptr, nullptr)) >= 0;) close(c);
  });
  // 400 records of 56 bytes come to about 22400 bytes.
  const int count = 400;  // about 56 bytes each on the wire
  for (int i = 0; i < count; ++i) {
    NscTuple t{"s", "t", "svc" + std::to_string(i), "1", "localhost", "", port, i, 0};
    ASSERT_EQ(nscExportService(NscEndpoint(), t), NSC_OK);
  }
  Result r = zelns({"--json", "list"});
  // shutdown wakes the thread blocked in accept, which then fails and ends the loop. It has to
  // come after the list, which needs the port alive, and before the join, which would otherwise
  // never return.
  shutdown(fd, SHUT_RDWR);  // ends the accept loop
  answerProbes.join();
  EXPECT_EQ(r.status, 0) << r.err;
  // Each record is one flat JSON object, so the number of opening braces is the number of records.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '{'), count);
  EXPECT_NE(r.out.find("\"svc0\""), std::string::npos);
  EXPECT_LT(r.out.find("\"svc399\""), r.out.find("\"svc0\"")) << "newest first";
}

TEST_F(ZelnsTest, CheckPortDropsDeadService) {
  startServer();
  // Port 1 has no listener in the namespace.
  ASSERT_EQ(zelns({"export", "s", "t", "dead", "1", "localhost", "1", "3", "0"}).status, 0);
  // A plain lookup does not probe, so the dead service is still found.
  EXPECT_EQ(zelns({"lookup", "s", "t", "dead"}).status, 0);
  EXPECT_EQ(zelns({"lookup", "s", "t", "dead", "--check-port"}).status, 1);
  // The same plain lookup that succeeded above now misses: the probe in between removed the record
  // from the server and did not just hide it from one answer.
  EXPECT_EQ(zelns({"lookup", "s", "t", "dead"}).status, 1);
}

// The test plays both other parties of a notification: it sends stray words to the waiting client
// and then exports the services. It reads the client's stdout through a pipe, so each fgets also
// waits for the client to reach that step.
TEST_F(ZelnsTest, NotifyDeliversProtocolWord) {
  startServer();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  zeltest::Child waiter;
  spawn(waiter, zeltest::binPath("zelns"),
        {"notify", "work", "zelEd", "edit", "^3", "0", "77", "--wait", "60"}, out[1], dir_ + "/notify.err");
  // With the test's copy of the write end closed, fgets sees end of file if the client dies early,
  // instead of blocking forever.
  close(out[1]);
  FILE *from = fdopen(out[0], "r");
  char line[200] = {};
  ASSERT_NE(fgets(line, sizeof line, from), nullptr);
  // Printed once the interest is registered.
  EXPECT_EQ(std::string(line).rfind("listening on port ", 0), 0u) << line;
  std::vector<NscTuple> pending = interests();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].pid, waiter.pid());
  // atoi stops at the newline after the number. The client was given port 0, so the printed port
  // has to be the one it really listens on.
  EXPECT_EQ(pending[0].port, atoi(line + strlen("listening on port ")));
  EXPECT_EQ(pending[0].svv, "^3");
  EXPECT_EQ(pending[0].protocol, 77);
  EXPECT_NE(zelns({"interests"}).out.find("VERSION-PATTERN"), std::string::npos);

  // Words other than the registered one, from the name server's host as a
  // forged notification would come, are dropped: the wait goes on.
  for (uint32_t stray : {78u, uint32_t(NSC_PROBE_WORD), 0u}) {
    // A new connection for each word, as the client closes the one it has read a wrong word from.
    // Waiting for that close shows the word was read before the next step begins.
    int fake = zeltest::connectLoopback(pending[0].port);
    ASSERT_GE(fake, 0);
    std::string word;
    zeltest::putBe32(&word, stray);
    ASSERT_TRUE(zeltest::sendAll(fake, word));
    bool closed = false;
    zeltest::readUntilClosed(fake, 20000, &closed);
    EXPECT_TRUE(closed) << "read and dropped";
    close(fake);
  }

  // A version that does not match leaves the interest waiting.
  std::string port = std::to_string(livePort());
  // 2.9 does not fit ^3 and 3.1 does, so only the second export may release the client.
  ASSERT_EQ(zelns({"export", "work", "zelEd", "edit", "2.9", "localhost", port, "1", "0"}).status, 0);
  ASSERT_EQ(zelns({"export", "work", "zelEd", "edit", "3.1", "localhost", port, "1", "0"}).status, 0);
  ASSERT_NE(fgets(line, sizeof line, from), nullptr);
  EXPECT_STREQ(line, "notified: protocol word 77\n");
  fclose(from);
  EXPECT_EQ(waiter.waitExit(kRunMs), 0);
  // A delivered notification uses up the interest; the server keeps nothing for the client that
  // has ended.
  EXPECT_TRUE(interests().empty());
}

TEST_F(ZelnsTest, NotifyForExistingServiceAndExpiry) {
  startServer();
  std::string port = std::to_string(livePort());
  ASSERT_EQ(zelns({"export", "a", "b", "c", "1", "localhost", port, "1", "0"}).status, 0);
  // The service was exported before the interest is registered, so the notification comes at once.
  // zelns() returns only when the client has ended, which shows that no later export is needed.
  Result r = zelns(
      {"--json", "notify", "a", "b", "c", ".", "0", "9", "--addr", "127.0.0.1", "--any-sender"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("{\"word\": 9}"), std::string::npos) << r.out;

  // 0.1 s is a wait of 100 ms. No service is called "never", so the wait can only expire.
  r = zelns({"notify", "a", "b", "never", ".", "0", "9", "--wait", "0.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no notification"), std::string::npos) << r.err;
  EXPECT_TRUE(interests().empty()) << "an expired wait withdraws its interest";
}

// A host name the resolver gets no answer for (its DNS server sits behind a
// link where nothing answers) ends the request within its time limit, not
// the resolver's (here 2 x 5 s).
TEST_F(ZelnsTest, HostNameNobodyResolvesEndsWithinTheTimeLimit) {
  std::string conf = dir_ + "/resolv.conf";
  FILE *f = fopen(conf.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("nameserver 10.77.3.9\noptions timeout:5 attempts:2\n", f);
  fclose(f);
  ASSERT_EQ(0,
            system("ip link add lancA type veth peer name lancB && ip addr add 10.77.3.1/24 dev lancA && "
                   "ip link set lancA up && ip link set lancB up"));
  std::string errPath = dir_ + "/err";
  zeltest::Child run;
  // In a mount namespace of its own, where that server is the resolver's.
  spawn(run, "/usr/bin/unshare",
        {"-m", "sh", "-c",
         "mount --bind '" + conf + "' /etc/resolv.conf && exec '" + zeltest::binPath("zelns") +
             "' --host nowhere.invalid --timeout 0.5 version"},
        -1, errPath);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run.waitExit(kRunMs), 2);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The limit given is 500 ms. 3000 ms leaves time for starting unshare, sh and the client, and is
  // still well below the 10 s the resolver would take by itself.
  EXPECT_LT(ms.count(), 3000);
  EXPECT_NE(zeltest::fileText(errPath).find("timed out (nowhere.invalid:7325)"), std::string::npos)
      << zeltest::fileText(errPath);
  // Deleting one end of a veth pair removes the other as well, so the names and the address are
  // free again.
  EXPECT_EQ(0, system("ip link del lancA"));
}

TEST_F(ZelnsTest, ServerExitRemovesServicesAndInterests) {
  startServer();
  std::string port = std::to_string(livePort());
  ASSERT_EQ(zelns({"export", "a", "b", "c", "1", "localhost", port, "42", "0"}).status, 0);
  ASSERT_EQ(zelns({"export", "a", "b", "d", "1", "localhost", port, "43", "0"}).status, 0);
  // The interest has process id 42, as service c has. Service d shares their port but has 43.
  NscTuple interest{"x", "y", "z", ".", "localhost", "", uint16_t(std::stoi(port)), 42, 5};
  ASSERT_EQ(nscRequestNotify(NscEndpoint(), interest), NSC_OK);
  EXPECT_EQ(zelns({"server-exit", "localhost", "42"}).status, 0);
  EXPECT_EQ(zelns({"lookup", "a", "b", "c"}).status, 1);
  // d stays although it is on the same host and port as c: the request goes by process id, not by
  // port.
  EXPECT_EQ(zelns({"lookup", "a", "b", "d"}).status, 0);
  EXPECT_TRUE(interests().empty());
}

TEST_F(ZelnsTest, MaintenanceRequests) {
  startServer();
  Result r = zelns({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("zelNameServer 08.01"), std::string::npos) << r.out;
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(zelns({"--json", "version"}).out.rfind("{\"version\": \"@(#)$ZEL: ", 0), 0u);

  // -2 begins like an option and still has to reach the command as a number.
  r = zelns({"iotest", "1", "-2", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sent:     1 -2 3\nreceived: 3 -2 1\n");
  // No numbers at all is a valid call and gives two empty arrays.
  EXPECT_EQ(zelns({"--json", "iotest"}).out, "{\"sent\": [], \"received\": []}\n");

  // The server writes the dump into its own folder under the temporary one.
  EXPECT_EQ(zelns({"info", "dump.txt"}).status, 0);
  // The folder carries the numeric user id. The server is a child of the test and runs under the
  // same user, so geteuid here gives the same number.
  const std::string dumps = dir_ + "/zelNameServer_dumps_" + std::to_string(geteuid());
  EXPECT_NE(zeltest::fileText(dumps + "/dump.txt").find("\nTuples\n======\n"), std::string::npos);

  EXPECT_EQ(zelns({"debug", "2"}).status, 0);
  std::string log = dir_ + "/zelNameServer_" + std::to_string(server_.pid()) + ".log";
  EXPECT_FALSE(zeltest::fileText(log).empty()) << log;
  EXPECT_EQ(zelns({"--json", "debug", "0"}).out, "{\"ok\": true}\n");

  EXPECT_EQ(zelns({"die"}).status, 0);
  // Waiting for the process to end comes before the next request: only then is its port surely
  // closed and the connection refused.
  EXPECT_EQ(server_.waitExit(kRunMs), 0);
  r = zelns({"version"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zelns: version: connection refused (no name server?) (127.0.0.1:7325)\n");
}

// No server is started, so a request that gets past the client's own checks ends in "connection
// refused". Any other message shows that the arguments were refused before a connection was tried.
TEST_F(ZelnsTest, BadArgumentsAndNoServer) {
  struct Case {
    std::vector<std::string> args;
    const char *message;  // a part of the one-line error
  };
  const std::string big(4100, 'x');
  // Several values lie just outside a limit: 65536 is one above the largest port, 2147483648 one
  // above the largest 32-bit integer, and 256 one above the largest debug level. The host of 4100
  // bytes is over the limit of 4096.
  const Case cases[] = {
      {{}, "no command"},
      {{"frobnicate"}, "unknown command"},
      {{"list", "extra"}, "usage: zelns list"},
      {{"lookup", "a", "b"}, "usage: zelns lookup"},
      {{"export", "a", "b", "c", "d", "h", "65536", "1", "0"}, "bad PORT"},
      {{"export", "a", "b", "c", "d", "h", "-1", "1", "0"}, "bad PORT"},
      {{"export", "a", "b", "c", "d", "h", "80", "2147483648", "0"}, "bad PID"},
      {{"export", "a", "b", "c", "d", "h", "80", "1x", "0"}, "bad PID"},
      {{"export", "a", "b", "c", "d", "h", "80", "1", "70000"}, "bad PROTOCOL"},
      {{"export", "a", "b", "c", "d", "h", "80", "1", "0", "--addr", "1.2.3"}, "bad address"},
      {{"export", "a", "b", "c", "d", big, "80", "1", "0"}, "exceeds 4096"},
      {{"notify", "a", "b", "c", ".", "0", "1", "--wait", "0"}, "bad --wait"},
      {{"notify", "a", "b", "c", ".", "0", "1", "--check-port"}, "unknown option '--check-port'"},
      {{"unexport", "h", " 80"}, "bad PORT"},
      {{"server-exit", "h", ""}, "bad PID"},
      {{"debug", "256"}, "bad LEVEL"},
      {{"iotest", "1", "0x10"}, "bad integer"},
      {{"info", std::string(256, 'f')}, "longer than 255"},
      {{"--port", "0", "version"}, "bad --port"},
      {{"--timeout", "-1", "version"}, "bad --timeout"},
      {{"--host"}, "needs a value"},
      {{"version", "--json=yes"}, "takes no value"},
      {{"version"}, "connection refused"},
      {{"--host", "127.0.0.2", "--port", "7326", "die"},
       "connection refused (no name server?) "
       "(127.0.0.2:7326)"},
  };
  for (const Case &c : cases) {
    Result r = zelns(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0] + " ...";
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << name << ": " << r.err;
    // One newline means one line of error, so the usage text is not poured out after a mistake.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << name << ": " << r.err;
    EXPECT_EQ(r.out, "") << name;
  }
  // The three names that lookup needs are missing here; help has to win over the check of the
  // argument count.
  Result help = zelns({"lookup", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--check-port"), std::string::npos);
  EXPECT_EQ(zelns({"--help"}).status, 0);
}

// A server that takes the connection but never answers, and one that hangs
// up without a reply.
TEST_F(ZelnsTest, TimeoutAndShortReply) {
  std::string silent = std::to_string(livePort());  // never accepted
  // The kernel completes the connection without an accept, so it is the wait for the reply that
  // runs out, after 100 ms, and not the connect.
  Result r = zelns({"--port", silent, "--timeout", "0.1", "version"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;

  std::string rude = std::to_string(livePort());
  int fd = live_.back()->sock;
  std::thread hangup([fd] {
    int c = accept(fd, nullptr, nullptr);
    char buf[8];
    // The request has to be read before the close. Closing a TCP socket with unread data sends a
    // reset, and the client would then see a connection error rather than a short reply.
    EXPECT_EQ(read(c, buf, sizeof buf), 8);  // the whole version request
    close(c);
  });
  r = zelns({"--port", rude, "version"});
  hangup.join();
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("short reply"), std::string::npos) << r.err;
}

// A pattern is compiled before it is sent: one that does not compile is a
// usage error with the compiler's message, not a miss; the dialect's plain
// characters match themselves.
TEST_F(ZelnsTest, LookupPatternsAreCompiledFirst) {
  startServer();
  std::string port = std::to_string(livePort());
  // Both versions hold characters that are special in other dialects. They are exported so that
  // the patterns below can match them literally.
  for (const char *version : {"(1)", "1+"})
    ASSERT_EQ(zelns({"export", "s", "t", "v", version, "localhost", port, "1", "0"}).status, 0);
  struct Case {
    std::string pattern;
    int status;
    std::string err;  // a part of stderr
  } cases[] = {
      {"[", 2, ": bad PATTERN '[': Missing ]"},
      {"*", 2, "bad PATTERN '*': Empty closure"},
      {"\\(1\\)*", 2, "Illegal closure"},
      {"", 2, "empty PATTERN"},
      {"^(1)$", 0, ""},
      {"^1\\+$", 0, ""},
      {"^2", 1, "no service s t v matching version '^2'"},
  };
  for (const Case &c : cases) {
    for (const char *command : {"lookup", "notify"}) {
      // notify is tried only with patterns that do not compile. One that compiles would start a
      // real wait, whose outcome is not the status in this table.
      if (c.status != 2 && std::string(command) == "notify") continue;
      std::vector<std::string> args = {command, "s", "t", "v", c.pattern};
      // notify needs a PORT and a PROTOCOL as well. The short wait keeps the run brief even if a
      // bad pattern got through.
      if (std::string(command) == "notify") args.insert(args.end(), {"0", "1", "--wait", "0.01"});
      Result r = zelns(args);
      EXPECT_EQ(r.status, c.status) << command << " " << c.pattern << ": " << r.err;
      // An empty c.err is found in any text, so for the rows with status 0 only the status is
      // tested.
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
  EXPECT_TRUE(interests().empty()) << "a bad pattern was sent";
}

// Fields with blanks stay one column in the table; JSON is valid UTF-8 even
// when a field is not.
TEST_F(ZelnsTest, TableQuotesFieldsAndJsonStaysUtf8) {
  startServer();
  std::string port = std::to_string(livePort());
  ASSERT_EQ(zelns({"export", "my session", "say \"hi\"", "svc", "1.0", "localhost", port, "7", "0"}).status,
            0);
  // \xff and \xfe can occur nowhere in UTF-8, while \xc3\xa9 is a valid two-byte character. One
  // record thus holds both kinds.
  ASSERT_EQ(zelns({"export", "\xff\xfe", "caf\xc3\xa9", "svc", "1.0", "localhost", port, "8", "0"}).status,
            0);
  Result r = zelns({"lookup", "my session", "say \"hi\"", "svc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "SESSION       TOOL          SERVICE  VERSION  HOST       PORT   PID  PROTOCOL\n"
            "\"my session\"  \"say \\\"hi\\\"\"  svc      1.0      localhost  " +
                port + "  7    0\n");
  r = zelns({"--json", "lookup", "\xff\xfe", "caf\xc3\xa9", "svc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("{\"session\": \"\\udcff\\udcfe\", \"tool\": \"caf\xc3\xa9\""), 0u) << r.out;
  r = zelns({"list", "--json"});
  // The only bytes above ASCII allowed are the two of the valid character, so no raw \xff or \xfe
  // may be left in the list.
  for (unsigned char c : r.out) EXPECT_TRUE(c < 0x80 || c == 0xc3 || c == 0xa9) << r.out;
}

// The dump file is named relative to the server's working directory: the
// client refuses what the server would refuse silently, and says where the
// file goes.
TEST_F(ZelnsTest, InfoSaysWhereTheFileGoesAndRefusesWhatTheServerWould) {
  startServer();
  for (const char *path : {"/tmp/dump", "../dump", "a/../dump", "..", "a/.."}) {
    Result r = zelns({"info", path});
    EXPECT_EQ(r.status, 2) << path;
    EXPECT_NE(r.err.find("zelns: info: FILE must"), std::string::npos) << r.err;
  }
  // Two dots inside a name are no ".." component, so this path has to be accepted.
  Result r = zelns({"info", "dump..txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("in its own dump folder"), std::string::npos) << r.out;
  const std::string dumps = dir_ + "/zelNameServer_dumps_" + std::to_string(geteuid());
  EXPECT_NE(zeltest::fileText(dumps + "/dump..txt").find("STATUS"), std::string::npos);
  EXPECT_EQ(zelns({"--json", "info", "dump2"}).out, "{\"ok\": true, \"file\": \"dump2\"}\n");
}

TEST_F(ZelnsTest, OptionConventions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outStart;
  } cases[] = {
      {{"-h"}, 0, "Usage: zelns [OPTIONS] COMMAND"},
      {{"--help"}, 0, "Usage: zelns [OPTIONS] COMMAND"},
      {{"help", "lookup"}, 0, "Usage: zelns [OPTIONS] lookup"},
      {{"lookup", "-h"}, 0, "Usage: zelns [OPTIONS] lookup"},
      {{"-h", "info"}, 0, "Usage: zelns [OPTIONS] info"},
      {{"--version"}, 0, "zelns (zel) "},
      {{"-x"}, 2, ""},
  };
  // No server runs during these cases: help, --version and a wrong option are all dealt with
  // before any connection.
  for (const Case &c : cases) {
    Result r = zelns(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
    // For -x outStart is empty, which find reports at 0 in any output, so that row tests the
    // status alone.
    EXPECT_EQ(r.out.find(c.outStart), 0u) << c.args[0] << ": " << r.out;
  }
  // Help is read on a terminal: no line wraps at 80 columns.
  for (const char *command : {"", "list", "interests", "lookup", "export", "notify", "unexport",
                              "server-exit", "version", "info", "debug", "iotest", "die"}) {
    // The empty string stands for the general help, which has no command word.
    Result r = command[0] ? zelns({command, "--help"}) : zelns({"--help"});
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) EXPECT_LE(l.size(), 80u) << command << ": " << l;
  }
  // From here on a server is needed, because these calls make real requests. They cover the
  // --opt=value form and global options on either side of the command.
  startServer();
  for (const std::vector<std::string> &args : {std::vector<std::string>{"--timeout=5", "version"},
                                               {"version", "--port=7325"},
                                               {"version", "--json"}}) {
    Result r = zelns(args);
    EXPECT_EQ(r.status, 0) << args[0] << r.err;
  }
}

}  // namespace
