// SPDX-License-Identifier: MIT
// The board and zelbb at the bounds of what they rely on, inside a private
// network namespace (the name server's port is fixed): a name server whose
// registry refuses the board's export, and a board whose symbol table is
// full of the names its stored patterns hold.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nsclientpp.h"
#include "support/process.h"
#include "support/tempDir.h"
#include "vyncpp.h"

namespace {

std::string bin(const std::string &program) { return zeltest::binPath(program); }

std::string fileText(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A port that takes connections and never reads them: the name server's
// probes find it alive, so none of its records is reclaimed.
struct LivePort {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  LivePort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
    EXPECT_EQ(0, listen(fd, 64));
    EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len));
    port = ntohs(a.sin_port);
  }
  ~LivePort() { close(fd); }
};

class BoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    setenv("ZEL_TMP_DIR", dir_.c_str(), 1);
    setenv("ZEL_SESSION", session_.c_str(), 1);
    unsetenv("ZEL_DEBUG_VYN");
  }
  void TearDown() override {
    zeltest::Child die;
    ASSERT_TRUE(die.start({bin("zelns"), "die"}));
    die.waitExit();
  }
  // Runs a program to its end: its status, with stderr in *err (and its
  // pid in *pid).
  int run(const std::vector<std::string> &argv, std::string *err, pid_t *pid = nullptr) {
    zeltest::Child child;
    std::string errPath = dir_ + "/stderr" + std::to_string(runs_++);
    child.stderrTo(errPath);
    EXPECT_TRUE(child.start(argv));
    if (pid) *pid = child.pid();
    int status = child.waitExit(30000);
    *err = fileText(errPath);
    return status;
  }
  zeltest::TempDir tmp_{"zelbb_bounds_"};
  const std::string dir_ = tmp_.path();
  const std::string session_ = "bounds" + std::to_string(getpid());
  int runs_ = 0;
};

// A registry that refuses the board's export (full of records whose ports
// answer): the board ends at once with a line that says so, and a zelbb
// that started it reports that line, not a wait that ran out.
TEST_F(BoundsTest, ARefusedExportEndsTheBoardWithTheReason) {
  zeltest::Child nameServer;
  ASSERT_TRUE(nameServer.start({bin("zelNameServer"), "-noDaemonize"},
                               {"ZEL_NS_MAX_RECORDS=2", "ZEL_NS_PEER_SHARE=100"}));
  ASSERT_TRUE(nameServer.awaitPort(NSC_DEFAULT_PORT));
  LivePort live;
  for (const char *svn : {"filler1", "filler2"}) {
    NscTuple t{"other", "tool", svn, "1", "localhost", "127.0.0.1", live.port, 1, 1};
    ASSERT_EQ(NSC_OK, nscExportService(NscEndpoint{}, t));
  }

  std::string err;
  pid_t pid = -1;
  const std::string line =
      "NULL handle: cannot export zelMsgServer/BB/v1.0: refused: the name server's "
      "registry is full";
  EXPECT_EQ(1, run({bin("zelMsgServer"), "-noDaemonize"}, &err, &pid));
  EXPECT_NE(err.find(line), std::string::npos) << err;
  std::string record = fileText(dir_ + "/zelBB_" + std::to_string(pid) + ".log");
  EXPECT_NE(record.find(line), std::string::npos) << "the exit record: " << record;

  EXPECT_NE(0, run({bin("zelbb"), "put", "(job 1)"}, &err));
  EXPECT_NE(err.find("the message server could not start"), std::string::npos) << err;
  EXPECT_NE(err.find("refused: the name server's registry is full"), std::string::npos) << err;
  EXPECT_EQ(err.find("not exported within"), std::string::npos) << err;
}

VynValue parse(const std::string &text) {
  VynValue v = nullptr;
  EXPECT_EQ(0, vynParse(text.data(), text.size(), &v, nullptr)) << text;
  return v;
}

// One call of the board: its result, with the reply's text form in *out.
int call(VyncClient *c, const char *proc, const std::string &args, std::string *out = nullptr) {
  VynValue reply = nullptr, list = parse(args);
  int rc = vyncCall(c, proc, list, 10000, &reply);
  if (out) *out = rc == VYNC_OK ? vynToText(reply) : vyncErrorText(c);
  vynFree(list);
  vynFree(reply);
  return rc;
}

// A list of `count` names never sent before.
std::string freshNames(const std::string &prefix, int count) {
  std::string text;
  for (int i = 0; i < count; i++) text += " " + prefix + std::to_string(i);
  return text;
}

// A symbol table full of names that stored patterns hold refuses a put of
// new names, but runs every query: new names and new variables in a read,
// a readAll, a get and a getAll need no lasting room; the connection stays.
TEST_F(BoundsTest, AFullSymbolTableRunsEveryQuery) {
  zeltest::Child board;
  ASSERT_TRUE(board.start({bin("zelMsgServer"), "-noDaemonize"}, {"ZEL_VYNC_MAX_SYMBOL_BYTES=65536"}));
  VyncClient *c = nullptr;
  for (int i = 0; i < 200 && vyncConnect(&c, "zelMsgServer", "BB", "^v1\\.", nullptr) != VYNC_OK; i++)
    usleep(50 * 1000);
  ASSERT_NE(c, nullptr) << vyncErrorText(nullptr);

  std::string out;
  int puts = 0;
  for (; puts < 100; puts++) {
    std::string names = freshNames("held" + std::to_string(puts) + "_", 40);
    if (call(c, "put", "((kept" + std::to_string(puts) + names + "))", &out) != VYNC_OK) break;
  }
  ASSERT_GT(puts, 0);
  ASSERT_LT(puts, 100) << "the table never filled";
  EXPECT_NE(out.find("the symbol table is full"), std::string::npos) << out;

  EXPECT_EQ(VYNC_OK, call(c, "read", "((neverSeen ?neverSeenVariable))", &out)) << out;
  EXPECT_EQ("()", out);
  EXPECT_EQ(VYNC_OK, call(c, "get", "((neverSeen2 ?x))", &out)) << out;
  EXPECT_EQ("()", out);
  EXPECT_EQ(VYNC_OK, call(c, "getAll", "((kept0 neverSeen3" + freshNames("?w", 39) + "))", &out)) << out;
  EXPECT_EQ("()", out);
  // A new variable in a query that matches a stored pattern.
  EXPECT_EQ(VYNC_OK, call(c, "readAll", "((kept0" + freshNames("?v", 40) + "))", &out)) << out;
  EXPECT_EQ("((kept0" + freshNames("held0_", 40) + "))", out);
  EXPECT_EQ(VYNC_OK, call(c, "get", "((kept0" + freshNames("?u", 40) + "))", &out)) << out;
  EXPECT_EQ("(kept0" + freshNames("held0_", 40) + ")", out);

  call(c, "exit", "(0)");  // its reply may not come before the board ends
  vyncDisconnect(c);
  EXPECT_EQ(0, board.waitExit());
}

}  // namespace
