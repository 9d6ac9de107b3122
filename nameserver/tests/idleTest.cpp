// SPDX-License-Identifier: MIT
// The idle exit of the real binary, with its clock sped up by faketime so
// the twelve-hour first check comes after about two seconds.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "process.h"
#include "support/tempDir.h"

namespace {

using wire::Body;

const char kFaketime[] = "/usr/bin/faketime";
const int kRate = 20000;

#ifdef ZEL_SANITIZED
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif

class IdleExit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kFaketime, X_OK) != 0) GTEST_SKIP() << "faketime is not installed";
    // The preloaded clock and the sanitizer runtime race at start-up (the
    // server can hang before it listens); the decision itself is tested
    // with an injected clock in every build.
    if (kSanitized) GTEST_SKIP() << "faketime does not mix with the sanitizer runtime";
    std::vector<std::string> env = {"ZEL_TMP_DIR=" + dir_, "ZEL_DEBUG_VYN=1"};
    ASSERT_TRUE(
        server_.start({kFaketime, "-f", "+0 x" + std::to_string(kRate), proc::serverPath(), "-noDaemonize"},
                      env));
    ASSERT_TRUE(server_.awaitPort(NSP_DEFAULT_PORT));
  }
  // The debug log of the server (faketime runs it as its own child).
  std::string logText() const {
    pid_t pid = proc::awaitFileWithPid(dir_, "zelNameServer_", ".log", 0);
    return fileText(dir_ + "/zelNameServer_" + std::to_string(pid) + ".log");
  }
  // At this speed the read limit is a fraction of a millisecond, so a
  // request can miss it; repeat until `accepted` says it took effect.
  template <typename Check>
  bool askUntil(const std::string &request, Check accepted) {
    for (int attempt = 0; attempt < 200; ++attempt)
      if (accepted(proc::ask(request))) return true;
    return false;
  }
  zeltest::TempDir tmp_{"smnidle"};
  const std::string dir_ = tmp_.path();
  proc::Child server_;
};

TEST_F(IdleExit, UnusedServerEndsAtTheFirstCheck) {
  EXPECT_EQ(server_.waitExit(60000), 0);
  std::string log = logText();
  EXPECT_NE(log.find("#smnCheckActivity#name server not used, exiting\n#smnExit#(val:0)\n\n"),
            std::string::npos)
      << log;
}

TEST_F(IdleExit, LiveRegistrationKeepsServerRunning) {
  wire::Listener service;
  Body exportBody;
  exportBody.s("s").s("t").s("v").s("1").s("localhost").s("127.0.0.1").i(service.port).i(1).i(0);
  Body query = Body().s("s").s("t").s("v").s("");
  auto exported = [&](const std::string &) {
    proc::ask(wire::request(40, exportBody));
    std::string reply = proc::ask(wire::request(22, query));
    return reply.size() > 12 && reply.find("smanNotFound") == std::string::npos;
  };
  ASSERT_TRUE(askUntil("", exported));

  // Two activity checks probe the service, and the server outlives both.
  for (int check = 0; check < 2; ++check) {
    bool probed = false;
    EXPECT_EQ(service.acceptAndRead(60000, &probed), wire::word(42));
    ASSERT_TRUE(probed);
  }
  EXPECT_TRUE(server_.running());
  EXPECT_EQ(logText().find("not used"), std::string::npos);
  askUntil(wire::request(99), [&](const std::string &) { return server_.waitExit(50) >= 0; });
  EXPECT_EQ(server_.waitExit(), 0);
}

}  // namespace
