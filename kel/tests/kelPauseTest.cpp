// SPDX-License-Identifier: MIT
// Pausing a socket's read watch: no input report while paused, the output
// watch goes on, and a pause made while the socket's report waits in the
// same batch takes the watch off the poller (else the level-triggered
// poller would report it on every wait, and the loop would spin).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "kel.h"

namespace {

struct Side {
  int fd = -1;
  KelInputId id = nullptr;
  int reads = 0, writes = 0;
  Side *other = nullptr;  // paused by this side's first report
};

void onRead(void *data, int *fd, KelInputId *) {
  Side *s = static_cast<Side *>(data);
  s->reads++;
  char buf[16];
  if (read(*fd, buf, sizeof buf) < 0) return;
  if (s->other && s->reads == 1) kelPauseInput(s->other->id, 1);
}

void onWrite(void *data, int *, KelInputId *) {
  static_cast<Side *>(data)->writes++;
  kelQuit();
}

void onQuit(void *, int *fd, KelInputId *id) {
  char b;
  if (read(*fd, &b, 1) < 0) return;
  kelCancelInput(*id);
  kelQuit();
}

// Whether any epoll descriptor of this process watches fd for input.
bool polledForInput(int fd) {
  DIR *dir = opendir("/proc/self/fdinfo");
  bool found = false;
  for (dirent *e; dir && (e = readdir(dir));) {
    std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
    std::string line;
    while (std::getline(info, line)) {
      unsigned tfd = 0, events = 0;
      if (sscanf(line.c_str(), "tfd: %u events: %x", &tfd, &events) == 2 && int(tfd) == fd && (events & 1))
        found = true;
    }
  }
  if (dir) closedir(dir);
  return found;
}

class KelPause : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a_), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b_), 0);
    ASSERT_EQ(pipe(quit_), 0);
  }
  void TearDown() override {
    for (int fd : {a_[0], a_[1], b_[0], b_[1], quit_[0], quit_[1]}) close(fd);
  }
  // Runs the loop until the quit pipe, written beforehand, is reported.
  void runOnce() {
    KelInputId q;
    ASSERT_EQ(write(quit_[1], "q", 1), 1);
    ASSERT_EQ(kelAddInput(&q, quit_[0], onQuit, nullptr), KEL_OK);
    kelMainLoop();
  }
  int a_[2], b_[2], quit_[2];
};

TEST_F(KelPause, APausedSocketReportsOutputButNoInputUntilResumed) {
  Side s;
  s.fd = a_[0];
  ASSERT_EQ(kelAddInput(&s.id, s.fd, onRead, &s), KEL_OK);
  ASSERT_EQ(write(a_[1], "x", 1), 1);
  ASSERT_EQ(kelPauseInput(s.id, 1), KEL_OK);
  ASSERT_EQ(kelWatchOutput(s.id, onWrite, &s), KEL_OK);
  kelMainLoop();  // onWrite quits
  EXPECT_EQ(s.writes, 1);
  runOnce();
  EXPECT_EQ(s.reads, 0) << "paused";
  EXPECT_FALSE(polledForInput(s.fd));
  ASSERT_EQ(kelPauseInput(s.id, 0), KEL_OK);
  EXPECT_TRUE(polledForInput(s.fd));
  runOnce();
  EXPECT_EQ(s.reads, 1) << "resumed";
  kelCancelInput(s.id);
  EXPECT_EQ(kelPauseInput(s.id, 1), KEL_ARM_FAILED) << "cancelled";
}

TEST_F(KelPause, APauseWhileTheReportWaitsTakesTheWatchOff) {
  Side x, y;
  x.fd = a_[0];
  y.fd = b_[0];
  x.other = &y;
  y.other = &x;
  ASSERT_EQ(kelAddInput(&x.id, x.fd, onRead, &x), KEL_OK);
  ASSERT_EQ(kelAddInput(&y.id, y.fd, onRead, &y), KEL_OK);
  // Both readable, so both come in one wait: whichever runs first pauses
  // the other, whose report is then skipped.
  ASSERT_EQ(write(a_[1], "x", 1), 1);
  ASSERT_EQ(write(b_[1], "y", 1), 1);
  runOnce();
  EXPECT_EQ(x.reads + y.reads, 1);
  Side &paused = x.reads ? y : x;
  EXPECT_FALSE(polledForInput(paused.fd)) << "still polled: every wait would report it";
  runOnce();
  EXPECT_EQ(paused.reads, 0);
  ASSERT_EQ(kelPauseInput(paused.id, 0), KEL_OK);
  runOnce();
  EXPECT_EQ(paused.reads, 1);
  kelCancelInput(x.id);
  kelCancelInput(y.id);
}

}  // namespace
