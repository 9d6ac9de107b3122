// SPDX-License-Identifier: MIT
// A program that serves from its own event loop installs a table of its
// loop's calls. Every kel call a server makes must reach that loop: the
// input ids are the host's own numbers, never kel records.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kel.h"

namespace {

// A plain epoll loop whose ids are 1, 2, ... (what such a host hands out).
struct HostLoop {
  struct Watch {
    int fd;
    KelInputProc in;
    void *inData;
    KelInputProc out = nullptr;
    void *outData = nullptr;
    bool live = true;
  };
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Watch> watches;
  std::vector<std::string> calls;
  bool quit = false;
  ~HostLoop() { close(ep); }

  Watch *find(KelInputId id) {
    size_t n = reinterpret_cast<uintptr_t>(id);
    return n >= 1 && n <= watches.size() ? &watches[n - 1] : nullptr;
  }
  void sync(size_t n) {
    Watch &w = watches[n - 1];
    epoll_event ev{};
    ev.events = EPOLLIN | (w.out ? uint32_t(EPOLLOUT) : 0u);
    ev.data.u64 = n;
    if (epoll_ctl(ep, EPOLL_CTL_MOD, w.fd, &ev) != 0) epoll_ctl(ep, EPOLL_CTL_ADD, w.fd, &ev);
  }
};
HostLoop *gHost = nullptr;

int hostAddInput(KelInputId *idOut, int fd, KelInputProc proc, void *data) {
  gHost->calls.push_back("addInput");
  gHost->watches.push_back({fd, proc, data});
  size_t n = gHost->watches.size();
  *idOut = reinterpret_cast<KelInputId>(n);
  gHost->sync(n);
  return KEL_OK;
}

int hostWatchOutput(KelInputId id, KelInputProc proc, void *data) {
  gHost->calls.push_back("watchOutput");
  HostLoop::Watch *w = gHost->find(id);
  if (!w || !w->live) return KEL_ARM_FAILED;
  w->out = proc;
  w->outData = data;
  gHost->sync(reinterpret_cast<uintptr_t>(id));
  return KEL_OK;
}

void hostCancelInput(KelInputId id) {
  gHost->calls.push_back("cancelInput");
  if (HostLoop::Watch *w = gHost->find(id)) {
    w->live = false;
    epoll_ctl(gHost->ep, EPOLL_CTL_DEL, w->fd, nullptr);
  }
}

int hostPauseInput(KelInputId id, int paused) {
  gHost->calls.push_back(paused ? "pause" : "resume");
  return gHost->find(id) ? KEL_OK : KEL_ARM_FAILED;
}

void hostQuit() {
  gHost->calls.push_back("quit");
  gHost->quit = true;
}

int hostMainLoop() {
  gHost->calls.push_back("mainLoop");
  for (int turns = 0; !gHost->quit && turns < 100; ++turns) {
    epoll_event ev[8];
    int n = epoll_wait(gHost->ep, ev, 8, 1000);
    for (int i = 0; i < n && !gHost->quit; ++i) {
      KelInputId id = reinterpret_cast<KelInputId>(static_cast<uintptr_t>(ev[i].data.u64));
      HostLoop::Watch *w = gHost->find(id);
      if (!w->live) continue;
      int fd = w->fd;
      if ((ev[i].events & EPOLLOUT) && w->out) {
        KelInputProc out = w->out;
        w->out = nullptr;  // one-shot, as kel's own
        gHost->sync(reinterpret_cast<uintptr_t>(id));
        out(w->outData, &fd, &id);
      }
      if ((ev[i].events & EPOLLIN) && w->live) w->in(w->inData, &fd, &id);
    }
  }
  return 7;
}

int hostAddTimeout(int32_t *, uint32_t, KelTimeoutProc, void *) { return KEL_OK; }
int hostRemoveTimeout(int32_t) { return KEL_OK; }

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a = sv[0];
    b = sv[1];
  }
  ~Pair() {
    close(a);
    close(b);
  }
};

// What a server does with a connection: its reply does not fit at once,
// so it watches for room; the client then hangs up, so it cancels.
void onWritable(void *, int *, KelInputId *) { gHost->calls.push_back("writable"); }
void onReadable(void *, int *, KelInputId *id) {
  gHost->calls.push_back("readable");
  kelCancelInput(*id);
  kelQuit();
}

class KelHostLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { gHost = &host_; }
  void TearDown() override {
    kelSetHostLoop(nullptr);
    gHost = nullptr;
  }
  HostLoop host_;
};

const KelHostOps kFullHost = {sizeof(KelHostOps), hostMainLoop,      hostAddInput,
                              hostAddTimeout,     hostRemoveTimeout, hostWatchOutput,
                              hostCancelInput,    hostQuit,          hostPauseInput};

TEST_F(KelHostLoopTest, EveryCallOfAServerReachesTheHostLoop) {
  kelSetHostLoop(&kFullHost);
  Pair p;
  KelInputId id = nullptr;
  ASSERT_EQ(kelAddInput(&id, p.a, onReadable, nullptr), KEL_OK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(id), 1u);  // the host's own id
  ASSERT_EQ(kelWatchOutput(id, onWritable, nullptr), KEL_OK);
  ASSERT_EQ(kelPauseInput(id, 1), KEL_OK);
  ASSERT_EQ(kelPauseInput(id, 0), KEL_OK);
  ASSERT_EQ(write(p.b, "x", 1), 1);
  EXPECT_EQ(kelMainLoop(), 7);
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"addInput", "watchOutput", "pause", "resume", "mainLoop",
                                                   "writable", "readable", "cancelInput", "quit"}));
  EXPECT_FALSE(host_.watches[0].live);
}

// Tables that lack the slots: the calls answer KEL_NO_SLOT or do nothing,
// and never read the host's id as kel's own record.
TEST_F(KelHostLoopTest, MissingSlotsNeverTouchTheHostsIds) {
  KelOps old = {hostMainLoop, hostAddInput, nullptr, hostAddTimeout, hostRemoveTimeout};
  // A caller built when the table ended before watchOutput: the bytes
  // after its size are not its own and must not be read as slots.
  KelHostOps shorter = kFullHost;
  shorter.size = offsetof(KelHostOps, watchOutput);
  struct Case {
    const char *name;
    void (*install)(const KelOps *, const KelHostOps *);
  } cases[] = {
      {"the five-slot table", [](const KelOps *o, const KelHostOps *) { kelSetReplacementTable(o); }},
      {"a host table of an older size", [](const KelOps *, const KelHostOps *h) { kelSetHostLoop(h); }},
  };
  Pair watched;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    host_.calls.clear();
    c.install(&old, &shorter);
    // Small numbers as ids, as a host gives them: read as pointers they fault.
    KelInputId id = nullptr;
    ASSERT_EQ(kelAddInput(&id, watched.a, onReadable, nullptr), KEL_OK);
    EXPECT_EQ(kelWatchOutput(id, onWritable, nullptr), KEL_NO_SLOT);
    EXPECT_EQ(kelPauseInput(id, 1), KEL_NO_SLOT);
    kelCancelInput(id);
    kelQuit();
    EXPECT_EQ(kelReportsLeft(), 0);
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"addInput"}));
    kelSetHostLoop(nullptr);
  }
  // The built-in code is back: its ids are its own records again.
  Pair p;
  KelInputId own = nullptr;
  ASSERT_EQ(kelAddInput(&own, p.a, onReadable, nullptr), KEL_OK);
  EXPECT_EQ(kelWatchOutput(own, onWritable, nullptr), KEL_OK);
  kelCancelInput(own);
}

}  // namespace
