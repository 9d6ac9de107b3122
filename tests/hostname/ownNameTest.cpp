// SPDX-License-Identifier: MIT
// The servers and the library on a machine whose own name resolves to
// nothing (a container root without /etc/hosts, a renamed machine). Run by
// hide-own-name.sh, which hides the name; anywhere else the cases skip.
#include <dirent.h>
#include <netdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nsclientpp.h"
#include "support/process.h"
#include "support/tempDir.h"

namespace {

const char kWarning[] = "does not resolve";

std::string ownName() {
  char name[HOST_NAME_MAX + 1] = {};
  return gethostname(name, sizeof name - 1) == 0 ? name : "";
}

bool resolves(const std::string &name) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  addrinfo *found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  freeaddrinfo(found);
  return true;
}

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

struct Outcome {
  int status;
  std::string out;  // standard output and error together
};

Outcome run(const std::string &command) {
  Outcome r{-1, ""};
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) r.out.append(chunk, got);
  int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class OwnNameHidden : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("ZEL_OWN_NAME_HIDDEN") == nullptr) GTEST_SKIP() << "run through hide-own-name.sh";
    name_ = ownName();
    if (name_.empty() || name_ == "localhost") GTEST_SKIP() << "this host has no name of its own to hide";
    ASSERT_FALSE(resolves(name_)) << "the harness did not hide " << name_;
  }
  std::string name_;
};

// The exporting side: loopback for the address, one warning for the process.
TEST_F(OwnNameHidden, LibraryExportsLoopbackAndWarnsOnce) {
  testing::internal::CaptureStderr();
  std::string first, second;
  EXPECT_EQ(nscHostAddress(&first), NSC_OK);
  EXPECT_EQ(nscHostAddress(&second), NSC_OK);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, "127.0.0.1");
  EXPECT_EQ(second, "127.0.0.1");
  EXPECT_EQ(count(err, kWarning), 1u) << err;
  EXPECT_NE(err.find(name_), std::string::npos) << err;
}

// The board's "BB" export outlives the probes of a list and of a checked
// look-up, which reach it by the host name alone.
class BoardWithoutName : public OwnNameHidden {
 protected:
  void SetUp() override {
    OwnNameHidden::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tmp_ = std::make_unique<zeltest::TempDir>("zel_own_name_");
    ASSERT_TRUE(tmp_->ok());
    dir_ = tmp_->path();
    setenv("PATH", (zeltest::binDir() + ":" + getenv("PATH")).c_str(), 1);
    setenv("ZEL_TMP_DIR", dir_.c_str(), 1);
    setenv("ZEL_SESSION", "ownName", 1);
    // Only the name server logs; zelbb starts the board without it.
    ASSERT_TRUE(server_.start({zeltest::binPath("zelNameServer"), "-noDaemonize"}, {"ZEL_DEBUG_VYN=1"}));
    NscEndpoint ep;
    std::string version;
    int rc = NSC_CONNECT_FAILED;
    for (int tries = 0; tries < 200 && rc != NSC_OK && server_.running(); tries++) {
      rc = nscServerVersion(ep, &version);
      if (rc != NSC_OK) usleep(50 * 1000);  // the server is on its way up
    }
    ASSERT_EQ(rc, NSC_OK) << nscStatusText(rc);
  }
  void TearDown() override {
    // A board that lost its entry is no longer reached by "exit", and would
    // start a name server again at its next re-check: it is ended by hand.
    if (board_.running()) run("zelbb exit 0");
    board_.kill();
  }
  // The PID column of a look-up's table (a header line, then one row).
  static pid_t pidIn(const std::string &table) {
    std::istringstream lines(table);
    std::string header, row, name, field;
    std::getline(lines, header);
    std::getline(lines, row);
    std::istringstream names(header), fields(row);
    while (names >> name && fields >> field) {
      if (name == "PID") return pid_t(atoi(field.c_str()));
    }
    return -1;
  }
  std::string serverLog() {
    std::string all;
    if (DIR *d = opendir(dir_.c_str())) {
      while (dirent *e = readdir(d)) {
        if (std::string(e->d_name).rfind("zelNameServer_", 0) != 0) continue;
        all += zeltest::fileText(dir_ + "/" + e->d_name);
      }
      closedir(d);
    }
    return all;
  }
  // Made only where the case runs; removed after the programs in it ended.
  std::unique_ptr<zeltest::TempDir> tmp_;
  std::string dir_;
  zeltest::Child server_;
  zeltest::Watched board_;
};

TEST_F(BoardWithoutName, ExportSurvivesTheProbes) {
  Outcome put = run("zelbb put '(job 42)'");
  ASSERT_EQ(put.status, 0) << put.out;
  // A plain look-up probes nothing: the export as the board made it.
  Outcome first = run("zelns lookup ownName zelMsgServer BB --addr");
  ASSERT_EQ(first.status, 0) << first.out;
  pid_t board = pidIn(first.out);
  ASSERT_GT(board, 0) << first.out;
  board_ = zeltest::Watched(board);
  // Its address: loopback, though another interface is up.
  EXPECT_NE(first.out.find(" 127.0.0.1 "), std::string::npos) << first.out;

  for (const char *command :
       {"zelns list", "zelns list", "zelns lookup ownName zelMsgServer BB --check-port",
        "zelns lookup ownName zelMsgServer BB"}) {
    SCOPED_TRACE(command);
    Outcome r = run(command);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(" BB "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(name_), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" " + std::to_string(board) + " "), std::string::npos) << r.out;
  }
  Outcome read = run("zelbb read '(job ?n)'");
  EXPECT_EQ(read.status, 0) << read.out;
  EXPECT_EQ(read.out, "(job 42)\n");
  std::string log = serverLog();
  EXPECT_EQ(count(log, kWarning), 1u) << log;
}

}  // namespace
