// SPDX-License-Identifier: MIT
// The real server binary on its port, inside a private network namespace.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "nameserver.h"
#include "process.h"
#include "support/plantedFile.h"
#include "support/tempDir.h"

namespace {

using wire::Body;

// Each test runs the name-server binary as a child process, sends it hand-built XDR requests over
// its fixed port and compares reply bytes, exit statuses and log files. The fixture passes its own
// directory as ZEL_TMP_DIR, so logs and exit records can be found there by process id. The servers
// share one port, so a test that starts several must end each before the next. Request 99 does
// that through stopServer, and TearDown uses it for server_ if that is still running.
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class ServerTest : public ::testing::Test {
 protected:
  // A test may have stopped server_ itself, and asking a port without a server would then fail,
  // hence the check. Servers held in a test's own proc::Child are not covered and must be stopped
  // there.
  void TearDown() override {
    if (server_.running()) stopServer(server_);
  }
  std::string tmpEnv() const { return "ZEL_TMP_DIR=" + dir_; }
  // Starts an attached server and waits until it takes connections.
  void startServer(proc::Child &child, std::vector<std::string> env = {}) {
    // `env` is a copy, so adding the directory leaves the caller's list alone.
    env.push_back(tmpEnv());
    ASSERT_TRUE(child.start({proc::serverPath(), "-noDaemonize"}, env, {"ZEL_DEBUG_VYN"}));
    ASSERT_TRUE(child.awaitPort(NSP_DEFAULT_PORT));
  }
  // Request 99 brings no reply bytes and ends the process with status 0. Waiting for the exit
  // matters when another server follows, since it needs the same port.
  void stopServer(proc::Child &child) {
    bool closed = false;
    EXPECT_EQ(proc::ask(wire::request(99), &closed), "");
    EXPECT_EQ(child.waitExit(), 0);
  }
  zeltest::TempDir tmp_{"smnsrv"};
  // Initialised from tmp_, so it must stay declared after it. server_ comes last and is therefore
  // destroyed before the directory object.
  const std::string dir_ = tmp_.path();
  proc::Child server_;
};

// The declared length is the count word plus the text rounded up to four bytes: a text of 10
// characters gives 4 + 12 = 16, matching what Body::s writes.
std::string versionReply() {
  return Body().i(23).i(static_cast<uint32_t>(4 + (strlen(smnVersionString) + 3) / 4 * 4)).bytes +
         Body().s(smnVersionString).bytes;
}

TEST_F(ServerTest, VersionOptionPrintsAndExits) {
  proc::Child child;
  ASSERT_TRUE(child.start({proc::serverPath(), "-V"}, {}, {}, true));
  EXPECT_EQ(child.readOut(), std::string(smnVersionString) + "\n");
  EXPECT_EQ(child.waitExit(), 0);
}

TEST_F(ServerTest, SecondInstanceLeavesExitRecord) {
  startServer(server_);
  proc::Child second;
  ASSERT_TRUE(second.start({proc::serverPath(), "-noDaemonize"}, {tmpEnv()}));
  // Finding the port taken counts as a normal end, status 0. The wait also ensures that the record
  // is written before it is read.
  EXPECT_EQ(second.waitExit(), 0);
  EXPECT_EQ(fileText(dir_ + "/zel_ssman_exit_" + std::to_string(second.pid()) + ".log"),
            "\nzelNameServer already running, port:7325\n");
  EXPECT_TRUE(server_.running());
}

// The exit record with a link or a FIFO planted at its name: the second
// instance still leaves at once, and nothing goes through the name.
TEST_F(ServerTest, ExitRecordRefusesAPlantedLinkOrFifo) {
  startServer(server_);
  // The listener code runs from this test program here, not from the server binary, so the
  // directory has to be in this process's own environment.
  setenv("ZEL_TMP_DIR", dir_.c_str(), 1);
  for (planted::Kind kind : planted::kKinds) {
    SCOPED_TRACE(planted::describe(kind));
    smnState().pid = 4000 + static_cast<int>(kind);  // names the record
    planted::File file(dir_ + "/zel_ssman_exit_" + std::to_string(smnState().pid) + ".log", kind);
    ASSERT_TRUE(file.planted());
    // EXPECT_EXIT runs the call in a child process, so its exit does not end the test. The server
    // started above holds the port, which leads the call to the exit record; waiting on the FIFO
    // would hang instead of giving status 0.
    EXPECT_EXIT(ssmnInstallListener(), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(file.untouched());
  }
  unsetenv("ZEL_TMP_DIR");
  EXPECT_TRUE(server_.running());
}

TEST_F(ServerTest, DebugLogOnlyWhenAsked) {
  startServer(server_, {"ZEL_DEBUG_VYN=1"});
  // An answered request shows that start-up, and so its log lines, is done.
  ASSERT_EQ(proc::ask(wire::request(32)), versionReply());
  std::string log = fileText(dir_ + "/zelNameServer_" + std::to_string(server_.pid()) + ".log");
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // log begins with the banner.
  EXPECT_EQ(log.rfind("/*--------------------------------------------*/\n zelNameServer Debug Log. "
                      "/*--------------------------------------------*/\n",
                      0),
            0u);
  // The line is checked in two pieces because the socket number between them can vary.
  EXPECT_NE(log.find("smnMakeListener : Debug : sock "), std::string::npos);
  EXPECT_NE(log.find(" is listener for port:7325\n"), std::string::npos);
  stopServer(server_);

  proc::Child quiet;
  startServer(quiet);
  ASSERT_EQ(proc::ask(wire::request(32)), versionReply());
  // The answered request puts this check at the same point at which the first server already had
  // its log.
  EXPECT_FALSE(exists(dir_ + "/zelNameServer_" + std::to_string(quiet.pid()) + ".log"));
  stopServer(quiet);
}

// "-V" counts only as the one argument and "-noDaemonize" only as the
// first, so each of these argument lists starts a detached server.
TEST_F(ServerTest, DetachesByDefault) {
  const std::vector<std::vector<std::string>> argLists = {{},
                                                          {"-V", "-noDaemonize"},
                                                          {"x", "-noDaemonize"}};
  for (const std::vector<std::string> &args : argLists) {
    SCOPED_TRACE(args.empty() ? std::string("no arguments") : args[0] + " " + args[1]);
    std::vector<std::string> argv = {proc::serverPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::Child launcher;
    // The debug log is switched on because its file name is how the test learns the detached
    // process's id; the launcher itself is gone by then.
    ASSERT_TRUE(launcher.start(argv, {tmpEnv(), "ZEL_DEBUG_VYN=1"}));
    EXPECT_EQ(launcher.waitExit(), 0);
    // The detached copy names its log after its own process id.
    pid_t daemonPid = proc::awaitFileWithPid(dir_, "zelNameServer_", ".log");
    ASSERT_GT(daemonPid, 0);
    EXPECT_NE(daemonPid, launcher.pid());
    proc::Watched daemon(daemonPid);
    ASSERT_TRUE(daemon.awaitPort(NSP_DEFAULT_PORT));
    EXPECT_EQ(proc::ask(wire::request(32)), versionReply());
    EXPECT_EQ(proc::ask(wire::request(99)), "");
    EXPECT_TRUE(daemon.awaitEnd());
    // The next round searches by prefix and suffix alone and could pick up this old log.
    remove((dir_ + "/zelNameServer_" + std::to_string(daemonPid) + ".log").c_str());
  }
}

TEST_F(ServerTest, RepliesOnTheWire) {
  startServer(server_);
  EXPECT_EQ(proc::ask(wire::request(32)), versionReply());
  // Request 3 returns two zero words and then the request's words in reverse, so 1, 2, 3 comes
  // back as 0, 0, 3, 2, 1.
  EXPECT_EQ(proc::ask(wire::request(3, Body().i(1).i(2).i(3))), Body().i(0).i(0).i(3).i(2).i(1).bytes);

  bool closed = false;
  EXPECT_EQ(proc::ask(wire::request(5), &closed), "");
  EXPECT_TRUE(closed);

  Body largest;
  // 1022 words are 4088 bytes, and the 8-byte header makes 4096 in all. This size is still
  // answered; one byte more, below, is closed without a reply.
  for (uint32_t i = 0; i < 1022; ++i) largest.i(i);
  Body reversed;
  reversed.i(0).i(0);
  for (uint32_t i = 1022; i-- > 0;) reversed.i(i);
  EXPECT_EQ(proc::ask(wire::request(3, largest)), reversed.bytes);
  Body tooLong = largest;
  tooLong.bytes += 'x';
  // Still true from the request above, so it is reset to make the next check mean something.
  closed = false;
  EXPECT_EQ(proc::ask(wire::request(3, tooLong), &closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, RequestInSmallPiecesIsAssembled) {
  startServer(server_);
  std::string request = wire::request(3, Body().i(10).i(20));
  int sock = proc::connectServer();
  ASSERT_GE(sock, 0);
  int one = 1;
  // Without this, TCP may merge the single-byte sends into larger segments, and the server would
  // have less to assemble from the 16 bytes.
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (char byte : request) ASSERT_TRUE(wire::sendAll(sock, std::string(1, byte)));
  EXPECT_EQ(wire::readUntilClosed(sock), Body().i(0).i(0).i(20).i(10).bytes);
  close(sock);
}

TEST_F(ServerTest, ClientThatClosesEarlyIsDroppedAtOnce) {
  startServer(server_);
  int early = proc::connectServer();
  // Three bytes are less than the 8-byte header, so the server is left in the middle of a read
  // when the peer closes.
  ASSERT_TRUE(wire::sendAll(early, "abc"));
  close(early);
  // Well inside the read limit: the server must not be waiting on the
  // closed peer.
  int next = proc::connectServer();
  ASSERT_TRUE(wire::sendAll(next, wire::request(32)));
  EXPECT_EQ(wire::readUntilClosed(next, 5000), versionReply());
  close(next);
}

TEST_F(ServerTest, SilentClientIsDroppedAtTheReadLimit) {
  startServer(server_);
  int silent = proc::connectServer();
  int next = proc::connectServer();
  ASSERT_TRUE(wire::sendAll(next, wire::request(32)));
  bool closed = false;
  // The bound must be longer than the server's own read limit, or the test would give up before
  // the server drops the client. The second client's request has been waiting since before this
  // and must still be answered.
  EXPECT_EQ(wire::readUntilClosed(silent, 30000, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(wire::readUntilClosed(next), versionReply());
  close(silent);
  close(next);
}

TEST_F(ServerTest, ExportLookupListUnexport) {
  startServer(server_);
  wire::Listener service;
  Body exportBody;
  // The items carry no tags on the wire, so their order is the format: three names, version, host
  // name, address, port and two numbers that come back unchanged.
  exportBody.s("ssn")
      .s("tool")
      .s("svc")
      .s("1.2")
      .s("localhost")
      .s("127.0.0.1")
      .i(service.port)
      .i(321)
      .i(0x4242);
  EXPECT_EQ(proc::ask(wire::request(40, exportBody)), "");

  // The last item is a pattern, not a literal version: `^1\.` finds the record with version 1.2.
  Body query = Body().s("ssn").s("tool").s("svc").s("^1\\.");
  Body found;
  found.s("1.2").s("localhost").s("127.0.0.1").i(service.port).i(321).i(0x4242);
  EXPECT_EQ(proc::ask(wire::request(38, query)), wire::request(23, found));

  Body listed;
  // The list begins with the record count and repeats the names, but unlike the lookup reply it
  // leaves out the address.
  listed.i(1).s("ssn").s("tool").s("svc").s("1.2").s("localhost").i(service.port).i(321).i(0x4242);
  EXPECT_EQ(proc::ask(wire::request(30)), wire::request(31, listed));
  EXPECT_EQ(service.acceptAndRead(), wire::word(42));  // the list's sweep probed it

  // Unexport names only host and port, yet the record registered under three names is gone
  // afterwards.
  EXPECT_EQ(proc::ask(wire::request(27, Body().s("localhost").i(service.port))), "");
  Body missing = Body().s("smanNotFound").s("smanNotFound").i(0).i(0).i(0);
  // A miss gets a normal reply of type 23 with placeholder names and zeros, not silence. Request
  // 22's reply has two strings before the numbers, where that of 38 has three.
  EXPECT_EQ(proc::ask(wire::request(22, query)), wire::request(23, missing));
}

// A registration refused for want of room is answered before the close,
// so its client tells it from one made; the reason says which bound held.
TEST_F(ServerTest, ARefusedRegistrationIsAnswered) {
  // Both settings leave room for one record from this address. With 1 and 100 the whole registry
  // is full; with 4 and 25 the share is a quarter of four, so the second is refused although
  // places remain.
  struct Case {
    const char *records, *share;
    uint32_t why;
    const char *text;
  } cases[] = {
      {"1", "100", NSP_REFUSED_FULL, "the registry is full"},
      {"4", "25", NSP_REFUSED_SHARE, "this address holds its share of the registry"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.records);
    proc::Child server;
    startServer(server, {std::string("ZEL_NS_MAX_RECORDS=") + c.records,
                         std::string("ZEL_NS_PEER_SHARE=") + c.share});
    wire::Listener live;  // answers the probes at the bound, so nothing is reclaimed
    // Only the third name differs between records, so each one is a new registration and not a
    // repeat of the first.
    auto record = [&](const char *svn) {
      return Body().s("ssn").s("tool").s(svn).s("1").s("localhost").s("127.0.0.1").i(live.port).i(1).i(7);
    };
    EXPECT_EQ(proc::ask(wire::request(40, record("kept"))), "");
    std::string refused = wire::request(NSP_REP_REFUSED, Body().i(c.why).s(c.text));
    EXPECT_EQ(proc::ask(wire::request(40, record("late"))), refused);
    EXPECT_EQ(proc::ask(wire::request(41, record("waiting"))), refused);
    // The next round's server needs the port, and TearDown knows nothing of this one.
    stopServer(server);
  }
}

TEST_F(ServerTest, DieRequestEndsWithStatusZero) {
  startServer(server_);
  stopServer(server_);
  EXPECT_FALSE(server_.running());
}

}  // namespace
