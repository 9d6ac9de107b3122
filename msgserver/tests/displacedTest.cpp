// SPDX-License-Identifier: MIT
// Two real boards on one host, made to look like one session's boards on
// two hosts: the test exports, for the first board's session, a "BB" of
// another host name whose address and port are the second board's. At its
// next re-check the first board finds itself displaced by that newer
// export, moves its patterns to the second board and ends. Inside a
// private network namespace (the name server's port is fixed).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nsclient.h"
#include "support/process.h"
#include "support/sockets.h"
#include "support/tempDir.h"
#include "vyncpp.h"

namespace {

using V = std::vector<std::string>;

bool await(const std::function<bool()> &done, int ms = 20000) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int exportedPort(const char *session) {
  int port = 0;
  return vynIsExported("zelMsgServer", "BB", "v1.0", session, &port) ? port : 0;
}

VynValue parse(const std::string &text) {
  VynValue v = nullptr;
  VynParseError err = vyn::parseError();
  EXPECT_EQ(0, vynParse(text.data(), text.size(), &v, &err)) << text << ": " << err.message;
  return v;
}

// A call with arguments in text form; the reply's text ("" on failure).
std::string callText(VyncClient *c, const char *procedure, const V &args) {
  VynValue list = nullptr;
  for (auto a = args.rbegin(); a != args.rend(); ++a) list = vynCons(parse(*a), list);
  vyn::Value owned(list);
  vyn::Value reply;
  int rc = vyn::call(c, procedure, owned.get(), 10000, &reply);
  EXPECT_EQ(VYNC_OK, rc) << procedure << ": " << vyncErrorText(c);
  return rc == VYNC_OK ? vynToText(reply.get()) : "";
}

class Displaced : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.ok());
    unsetenv("ZEL_NS_HOST");
    ASSERT_TRUE(nameServer.start({zeltest::binPath("zelNameServer"), "-noDaemonize"}));
    ASSERT_TRUE(nameServer.awaitPort(7325));
    survivor.stderrTo(tmp.at("survivor.err"));
    ASSERT_TRUE(
        survivor.start({zeltest::binPath("zelMsgServer"), "-noDaemonize"}, {"ZEL_SESSION=elsewhere"}));
    ASSERT_TRUE(await([&] { return (survivorPort = exportedPort("elsewhere")) != 0; }));
    VyncClient *c = nullptr;
    ASSERT_EQ(VYNC_OK, vyncConnectTo(&c, "127.0.0.1", survivorPort, nullptr)) << vyncErrorText(nullptr);
    onSurvivor.reset(c);
  }

  zeltest::TempDir tmp{"bbDisplaced"};
  zeltest::Child nameServer, survivor;
  int survivorPort = 0;
  vyn::Client onSurvivor;
};

// Rounds of a board that holds puts, a replace, a taken pattern, a delayed
// put and a pput when it is displaced: it ends with status 0 and the line
// naming where it went, the survivor holds every kept pattern once, in the
// order they came, and the pput went with its owner's connection.
TEST_F(Displaced, BoardYieldsToTheNewerExportOfItsSessionAndEnds) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string session = "moving" + std::to_string(round);
    zeltest::Child board;
    const std::string err = tmp.at(session + ".err");
    board.stderrTo(err);
    ASSERT_TRUE(board.start({zeltest::binPath("zelMsgServer"), "-noDaemonize"},
                            {"ZEL_SESSION=" + session, "ZEL_VYNC_RECHECK_SECONDS=1"}));
    int port = 0;
    ASSERT_TRUE(await([&] { return (port = exportedPort(session.c_str())) != 0; }));
    VyncClient *raw = nullptr;
    ASSERT_EQ(VYNC_OK, vyncConnectTo(&raw, "127.0.0.1", port, nullptr));
    vyn::Client client(raw);
    V want;
    for (int i = 0; i < 30; ++i) {
      want.push_back("(" + session + " put " + std::to_string(i) + ")");
      callText(client.get(), "put", {want.back()});
    }
    callText(client.get(), "get", {"(" + session + " put 3)"});
    want.erase(want.begin() + 3);
    callText(client.get(), "replace", {"(" + session + " put 7)", "(" + session + " replaced 7)"});
    want.erase(want.begin() + 6);
    want.push_back("(" + session + " replaced 7)");
    callText(client.get(), "pput", {"(" + session + " mine 1)"});
    callText(client.get(), "dput", {"(" + session + " later 1)", "1"});

    NscRecord fake = {sizeof(NscRecord),
                      session.c_str(),
                      "zelMsgServer",
                      "BB",
                      "v1.0",
                      "elsewhere",
                      "127.0.0.1",
                      static_cast<uint16_t>(survivorPort),
                      4242,
                      0};
    ASSERT_EQ(NSC_OK, nscExportService(nullptr, &fake));
    EXPECT_EQ(0, board.waitExit());
    EXPECT_NE(std::string::npos,
              zeltest::fileText(err).find("exiting with status 0: yielded to elsewhere:" +
                                          std::to_string(survivorPort)))
        << zeltest::fileText(err);

    const std::string query = "(" + session + " ?kind ?n)";
    V got;
    ASSERT_TRUE(await([&] {
      vyn::Value q(parse(query));
      vyn::Value args(vynNCons(q.release()));
      vyn::Value reply;
      if (vyn::call(onSurvivor.get(), "readAll", args.get(), 10000, &reply) != VYNC_OK) return false;
      got.clear();
      for (VynValue m = reply.get(); vynConsp(m); m = vynCdr(m))
        got.insert(got.begin(), vynToText(vynCar(m)));
      return got.size() > want.size();  // the delayed put comes last
    }));
    V all = want;
    all.push_back("(" + session + " later 1)");
    EXPECT_EQ(all, got);
    ASSERT_EQ(NSC_OK, nscWithdrawPort(nullptr, "elsewhere", static_cast<uint16_t>(survivorPort)));
  }
}

// A newer board that takes connections but never answers (the name
// server's probe finds its port alive): the board says it cannot yield yet,
// keeps serving every pattern and does not export itself again in front;
// once a board that answers is listed, it yields there.
TEST_F(Displaced, SilentNewerBoardLeavesTheBoardServing) {
  zeltest::Child board;
  const std::string err = tmp.at("stays.err");
  board.stderrTo(err);
  ASSERT_TRUE(board.start({zeltest::binPath("zelMsgServer"), "-noDaemonize"},
                          {"ZEL_SESSION=stays", "ZEL_VYNC_RECHECK_SECONDS=1"}));
  int port = 0;
  ASSERT_TRUE(await([&] { return (port = exportedPort("stays")) != 0; }));
  VyncClient *raw = nullptr;
  ASSERT_EQ(VYNC_OK, vyncConnectTo(&raw, "127.0.0.1", port, nullptr));
  vyn::Client client(raw);
  callText(client.get(), "put", {"(stays 1)"});

  zeltest::Listener silent;  // never accepts, never greets
  ASSERT_GE(silent.sock, 0);
  NscRecord mute = {sizeof(NscRecord), "stays",     "zelMsgServer", "BB", "v1.0", "mute",
                    "127.0.0.1",       silent.port, 4242,           0};
  ASSERT_EQ(NSC_OK, nscExportService(nullptr, &mute));
  const std::string notYet = "cannot yield to mute:" + std::to_string(silent.port) + " yet";
  ASSERT_TRUE(await([&] { return zeltest::fileText(err).find(notYet) != std::string::npos; }))
      << zeltest::fileText(err);
  EXPECT_TRUE(board.running());
  EXPECT_EQ("((stays 1))", callText(client.get(), "readAll", {"(stays ?n)"}));
  EXPECT_EQ(silent.port, exportedPort("stays")) << "not exported again in front of the newer one";

  NscRecord live = {sizeof(NscRecord),
                    "stays",
                    "zelMsgServer",
                    "BB",
                    "v1.0",
                    "elsewhere",
                    "127.0.0.1",
                    static_cast<uint16_t>(survivorPort),
                    4243,
                    0};
  ASSERT_EQ(NSC_OK, nscExportService(nullptr, &live));
  EXPECT_EQ(0, board.waitExit());
  EXPECT_EQ("((stays 1))", callText(onSurvivor.get(), "readAll", {"(stays ?n)"}));
  nscWithdrawPort(nullptr, "mute", silent.port);
  nscWithdrawPort(nullptr, "elsewhere", static_cast<uint16_t>(survivorPort));
}

}  // namespace
