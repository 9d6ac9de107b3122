// SPDX-License-Identifier: MIT
// The server's bounds against well-behaved clients beside careless or
// hostile ones: buffers, output left unread, the share of a turn of the
// loop, symbol room and peers that never greet.
#include "vync.h"

#include "serverSettings.h"
#include "support/sockets.h"
#include "values.h"
#include "vyncTesting.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// As the server tests do: with ZEL_VYNC_IO_THREADS set (not 0), every flush is handed over.
[[maybe_unused]] const bool kHandOver = [] {
  if (getenv("ZEL_VYNC_IO_THREADS")) setenv("ZEL_VYNC_HAND_OVER_ALL", "1", 0);
  return true;
}();

// ---- the service (its procedures run on the loop thread) ----

std::mutex gLock;
std::vector<std::string> gHook;  // error-hook messages
std::vector<int> gRecord;        // tags of "work" calls, in the order they ran (loop thread)
VynValue gWatchers = nullptr;    // call-back targets of "watch"
VynValue gKept = nullptr;        // names "keep" holds, marked for the collection
int gTaken = 0;                  // what "selfTake" took

void onHook(const char *message) {
  std::lock_guard<std::mutex> guard(gLock);
  gHook.emplace_back(message);
}

std::vector<std::string> hookMessages() {
  std::lock_guard<std::mutex> guard(gLock);
  return gHook;
}

void markKept() { vynMarkValue(gKept); }

VynValue blob(size_t n) {
  std::string s(n, 'b');
  return vynMakeStringN(s.data(), s.size());
}

int fnAdd(int, VynValue argv[]) {
  vynSetRetVal(vynMakeInt(vynGetInt(argv[1]) + vynGetInt(argv[2])));
  return 0;
}
int fnEcho(int, VynValue argv[]) {
  vynSetRetVal(vynCopyDeep(argv[1]));
  return 0;
}
int fnBlob(int, VynValue argv[]) {
  vynSetRetVal(blob(static_cast<size_t>(vynGetInt(argv[1]))));
  return 0;
}
// (tag micros): records tag, then keeps the loop busy that long.
int fnWork(int, VynValue argv[]) {
  gRecord.push_back(vynGetInt(argv[1]));
  auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(vynGetInt(argv[2]));
  while (std::chrono::steady_clock::now() < end) {
  }
  return 0;
}
// The caller becomes a watcher: "fanOut" calls its procedure "cb".
int fnWatch(int, VynValue argv[]) {
  gWatchers = vynCons(vynMakeProcRef("cb", vynGetInt(argv[0])), gWatchers);
  return 0;
}
// (value): every watcher is called back with it; the reply is how many.
int fnFanOut(int, VynValue argv[]) {
  int n = 0;
  for (VynValue w = gWatchers; w; w = vynCdr(w), n++) vynApply(vynCar(w), vynNCons(vynCopyDeep(argv[1])));
  vynSetRetVal(vynMakeInt(n));
  return 0;
}
// (callBackBytes replyBytes): calls the caller back with the first size
// (output it has not read yet), then takes one only if a reply of the
// second size can still be delivered.
int fnSelfTake(int, VynValue argv[]) {
  VynValue target = vynMakeProcRef("cb", vynGetInt(argv[0]));
  vynApply(target, vynNCons(blob(static_cast<size_t>(vynGetInt(argv[1])))));
  vynFree(target);
  VynValue reply = blob(static_cast<size_t>(vynGetInt(argv[2])));
  if (!vynReplyFits(reply)) {
    vynFree(reply);
    vynSetErrorReply("the reply would not reach the caller; nothing taken");
    return 0;
  }
  gTaken++;
  vynSetRetVal(reply);
  return 0;
}
int fnKeep(int, VynValue argv[]) {
  gKept = vynCons(vynCopyDeep(argv[1]), gKept);
  return 0;
}

struct ProcDef {
  const char *name;
  VynProcFn fn;
  int min, max;
  const char *sig;
};

VynValue procedures() {
  ProcDef defs[] = {
      {"add", fnAdd, 3, 3, "xxx"},           {"echo", fnEcho, 2, 2, "xg"},
      {"blob", fnBlob, 2, 2, "xx"},          {"work", fnWork, 3, 3, "xxx"},
      {"watch", fnWatch, 1, 1, "x"},         {"fanOut", fnFanOut, 2, 2, "xg"},
      {"selfTake", fnSelfTake, 3, 3, "xxx"}, {"keep", fnKeep, 2, 2, "xg"},
  };
  VynValue list = nullptr;
  for (const ProcDef &d : defs) list = vynCons(vynDefineProcedure(d.name, d.fn, d.min, d.max, d.sig), list);
  return list;
}

// ---- raw peers ----

std::string callFrame(uint32_t id, const char *proc, VynValue args) {
  VynFrame f;
  f.kind = VYN_FRAME_CALL;
  f.callId = id;
  f.name = proc;
  f.value = args;  // freed with the frame
  std::string bytes;
  vynEncodeFrame(f, &bytes);
  return bytes;
}

std::string intCall(uint32_t id, const char *proc, std::initializer_list<int> ints) {
  VynValue args = nullptr;
  for (auto it = std::rbegin(ints); it != std::rend(ints); ++it) args = vynCons(vynMakeInt(*it), args);
  return callFrame(id, proc, args);
}

std::string wireText(const std::string &s) {
  uint32_t n = htonl(static_cast<uint32_t>(s.size()));
  return std::string(reinterpret_cast<const char *>(&n), 4) + s;
}

// A call of "echo" with a list of symbols named prefix0, prefix1, ...,
// made by hand: building it as a value would intern the names here, in the
// server's own process, where they would stay.
std::string symbolEcho(uint32_t id, const std::string &prefix, int count) {
  uint32_t n = htonl(static_cast<uint32_t>(count)), callId = htonl(id);
  std::string list = "\x01" + std::string(reinterpret_cast<const char *>(&n), 4);
  for (int i = 0; i < count; i++) list += "\x02" + wireText(prefix + std::to_string(i));
  list += '\0';
  std::string payload = std::string(1, char(VYN_FRAME_CALL)) +
                        std::string(reinterpret_cast<const char *>(&callId), 4) + wireText("echo") +
                        std::string("\x01\0\0\0\x01", 5) + list + '\0';
  uint32_t len = htonl(static_cast<uint32_t>(payload.size()));
  return std::string(reinterpret_cast<const char *>(&len), 4) + payload;
}

void sendBytes(int fd, const std::string &bytes) { ASSERT_TRUE(zeltest::sendAll(fd, bytes)); }

// Reads whole frames off a raw socket.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

  // The next frame other than the welcome: its kind (0 when the server
  // closed, 'T' after ms with nothing), its call id, and its size.
  int next(uint32_t *callId = nullptr, size_t *size = nullptr, int ms = 10000) {
    for (;;) {
      if (in_.size() - at_ >= 5) {
        uint32_t len = vynLoad32(reinterpret_cast<const uint8_t *>(in_.data() + at_));
        if (in_.size() - at_ >= 4 + size_t(len)) {
          const char *f = in_.data() + at_;
          int kind = static_cast<uint8_t>(f[4]);
          if (callId) *callId = len >= 5 ? vynLoad32(reinterpret_cast<const uint8_t *>(f + 5)) : 0;
          if (size) *size = len;
          at_ += 4 + size_t(len);
          if (at_ > (1u << 20)) in_.erase(0, at_), at_ = 0;
          if (kind == VYN_FRAME_WELCOME) continue;
          return kind;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return 'T';
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      in_.append(buf, size_t(n));
    }
  }
  // True when the server has closed it (within ms); frames are skipped.
  bool closed(int ms = 10000) {
    for (;;) {
      int k = next(nullptr, nullptr, ms);
      if (k == 0) return true;
      if (k == 'T') return false;
    }
  }
  // Closed already, with nothing read (poll only).
  bool hungUp() const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    return recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

 private:
  int fd_;
  std::string in_;
  size_t at_ = 0;
};

class VyncBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    vynRegErrorHook(onHook);
    {
      std::lock_guard<std::mutex> guard(gLock);
      gHook.clear();
    }
    gRecord.clear();
    gTaken = 0;
    setenv("ZEL_VYNC_GREETING_SECONDS", "30", 1);
    vynServer::serverSettingsReload();
    VynServiceOptions opts{24, 0, 0, 0, nullptr, 0};
    service_ = vynListenService("vynctest", "bounds", "v1", procedures(), &opts, 0, &port_);
    unsetenv("ZEL_VYNC_GREETING_SECONDS");
    ASSERT_NE(service_, nullptr);
    loop_ = std::make_unique<TestLoop>();
  }

  void TearDown() override {
    peers_.clear();
    if (loop_) loop_->run([] { vyncExit(); });
    loop_.reset();
    vynFree(gWatchers);
    gWatchers = nullptr;
    vynFree(gKept);
    gKept = nullptr;
    vynSetSymbolRoots(nullptr);
    VynLimits defaults{sizeof(VynLimits), 16u << 20, 256,        1000000, 64u << 20,
                       64u << 20,         8u << 20,  128u << 20, 30};
    vynSetLimits(&defaults);
    for (const char *name : {"ZEL_VYNC_SOFT_BACKLOG", "ZEL_VYNC_SOFT_BACKLOG_SECONDS",
                             "ZEL_VYNC_MAX_UNGREETED", "ZEL_VYNC_MAX_UNGREETED_PER_ADDRESS"})
      unsetenv(name);
    vynServer::serverSettingsReload();
    vynRegErrorHook(nullptr);
  }

  void limits(const VynLimits &l) {
    loop_->run([&] { vynSetLimits(&l); });
  }

  // A raw peer from `from` (a loopback address), greeted unless told not.
  Peer &peer(bool greet = true, const char *from = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    if (from) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, from, &a.sin_addr);
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    peers_.push_back(std::make_unique<Peer>(fd));
    if (greet) {
      VynFrame hello;
      hello.kind = VYN_FRAME_HELLO;
      hello.version = VYN_PROTOCOL_VERSION;
      hello.tool = "bounds";
      std::string bytes;
      vynEncodeFrame(hello, &bytes);
      sendBytes(fd, bytes);
    }
    return *peers_.back();
  }

  static void smallReceiveBuffer(Peer &p) {
    int rcvbuf = 4096;
    setsockopt(p.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }

  VynServiceHandle service_ = nullptr;
  int port_ = 0;
  std::unique_ptr<TestLoop> loop_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

// ---- buffers ----

// Frames announced large but barely begun hold only the bytes that came:
// a client who reads its large replies beside them is served, and nobody
// is dropped for the room those frames announced.
TEST_F(VyncBounds, AnnouncedFramesHoldOnlyWhatCame) {
  limits(VynLimits{sizeof(VynLimits), 0, 0, 0, 0, 0, 0, 4u << 20, 0});
  std::vector<Peer *> announcers;
  for (int i = 0; i < 8; i++) {
    Peer &p = peer();
    std::string start;
    uint32_t len = htonl(1u << 20);
    start.append(reinterpret_cast<const char *>(&len), 4);
    start += char(VYN_FRAME_CALL);
    start += std::string(4096, '\0');
    sendBytes(p.fd(), start);
    announcers.push_back(&p);
  }
  Peer &victim = peer();
  for (uint32_t i = 1; i <= 4; i++) {
    sendBytes(victim.fd(), intCall(i, "blob", {1 << 20}));
    uint32_t id = 0;
    ASSERT_EQ(victim.next(&id), VYN_FRAME_REPLY) << "reply " << i;
    EXPECT_EQ(id, i);
  }
  for (Peer *p : announcers) EXPECT_FALSE(p->hungUp());
  EXPECT_TRUE(hookMessages().empty()) << hookMessages()[0];
}

// Call-backs of a large value to many prompt watchers take far more than
// the bound on all buffers: the putter is slowed, not dropped, and every
// put is answered and every call-back delivered.
TEST_F(VyncBounds, AnHonestFanOutOverTheBoundCompletes) {
  limits(VynLimits{sizeof(VynLimits), 0, 0, 0, 0, 0, 0, 4u << 20, 0});
  constexpr int kWatchers = 6, kPuts = 3;
  constexpr size_t kValue = 2u << 20;
  std::vector<Peer *> watchers;
  for (int i = 0; i < kWatchers; i++) {
    Peer &w = peer();
    sendBytes(w.fd(), intCall(1, "watch", {}));
    ASSERT_EQ(w.next(), VYN_FRAME_REPLY);
    watchers.push_back(&w);
  }
  std::vector<int> got(kWatchers, 0);
  std::vector<std::thread> readers;
  for (int i = 0; i < kWatchers; i++)
    readers.emplace_back([&, i] {
      size_t size = 0;
      while (got[size_t(i)] < kPuts && watchers[size_t(i)]->next(nullptr, &size) == VYN_FRAME_ONEWAY)
        if (size > kValue) got[size_t(i)]++;
    });
  Peer &putter = peer();
  std::string puts;
  for (uint32_t i = 1; i <= kPuts; i++) puts += callFrame(i, "fanOut", vynNCons(blob(kValue)));
  sendBytes(putter.fd(), puts);
  for (uint32_t i = 1; i <= kPuts; i++) {
    uint32_t id = 0;
    ASSERT_EQ(putter.next(&id), VYN_FRAME_REPLY) << "put " << i;
    EXPECT_EQ(id, i);
  }
  for (std::thread &t : readers) t.join();
  for (int i = 0; i < kWatchers; i++) EXPECT_EQ(got[size_t(i)], kPuts) << "watcher " << i;
  EXPECT_TRUE(hookMessages().empty()) << hookMessages()[0];
}

// Output a client leaves unread may stay over the soft bound only for its
// grace time; a client that reads what it asked for is not dropped though
// its replies pass the soft bound for a moment.
TEST_F(VyncBounds, OutputLeftUnreadGoesAfterTheSoftGrace) {
  setenv("ZEL_VYNC_SOFT_BACKLOG", "1048576", 1);
  setenv("ZEL_VYNC_SOFT_BACKLOG_SECONDS", "1", 1);
  loop_->run([] { vynServer::serverSettingsReload(); });
  Peer &slow = peer();
  smallReceiveBuffer(slow);
  std::string asks;
  for (uint32_t i = 1; i <= 8; i++) asks += intCall(i, "blob", {4 << 20});
  sendBytes(slow.fd(), asks);
  Peer &prompt = peer();
  for (uint32_t i = 1; i <= 4; i++) {
    sendBytes(prompt.fd(), intCall(i, "blob", {4 << 20}));
    ASSERT_EQ(prompt.next(), VYN_FRAME_REPLY) << "reply " << i;
  }
  // (Reading the slow client's socket here would make it a reader.)
  EXPECT_TRUE(eventually([] { return !hookMessages().empty(); }));
  EXPECT_FALSE(prompt.hungUp());
  std::vector<std::string> hook = hookMessages();
  ASSERT_EQ(hook.size(), 1u);
  EXPECT_NE(hook[0].find("have waited to be sent for 1 s"), std::string::npos) << hook[0];
}

// A reply that would take its caller's unsent output past the backlog
// bound would cost the caller its connection and the reply: the procedure
// learns it before it takes anything.
TEST_F(VyncBounds, AReplyThatCannotBeDeliveredTakesNothing) {
  limits(VynLimits{sizeof(VynLimits), 0, 0, 0, 2u << 20, 0, 0, 0, 0});
  Peer &p = peer();
  sendBytes(p.fd(), intCall(1, "selfTake", {1536 << 10, 1 << 20}));
  uint32_t id = 0;
  int kind;
  while ((kind = p.next(&id)) == VYN_FRAME_ONEWAY) {
  }
  EXPECT_EQ(kind, VYN_FRAME_ERROR);
  sendBytes(p.fd(), intCall(2, "selfTake", {1536 << 10, 256 << 10}));
  while ((kind = p.next(&id)) == VYN_FRAME_ONEWAY) {
  }
  EXPECT_EQ(kind, VYN_FRAME_REPLY);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(loop_->run([] { return gTaken; }), 1);
  EXPECT_TRUE(hookMessages().empty()) << hookMessages()[0];
}

// ---- one turn of the loop ----

// A thousand pipelined calls of a millisecond each in one write: another
// client's call runs long before they are done, and the flood's calls
// still run in the order they were sent.
TEST_F(VyncBounds, APipelinedFloodSharesTheLoopAndKeepsItsOrder) {
  constexpr int kFlood = 1000;
  Peer &flood = peer(), &other = peer();
  sendBytes(other.fd(), intCall(1, "add", {1, 2}));
  ASSERT_EQ(other.next(), VYN_FRAME_REPLY);
  std::string calls;
  for (int i = 0; i < kFlood; i++) calls += intCall(uint32_t(i + 1), "work", {i, 1000});
  sendBytes(flood.fd(), calls);
  sendBytes(other.fd(), intCall(2, "work", {-1, 0}));
  ASSERT_EQ(other.next(), VYN_FRAME_REPLY);
  for (int i = 1; i <= kFlood; i++) ASSERT_EQ(flood.next(), VYN_FRAME_REPLY) << "reply " << i;
  std::vector<int> record = loop_->run([] { return gRecord; });
  ASSERT_EQ(record.size(), size_t(kFlood + 1));
  auto at = std::find(record.begin(), record.end(), -1);
  EXPECT_LT(at - record.begin(), kFlood / 2) << "the other client waited for most of the flood";
  record.erase(at);
  for (int i = 0; i < kFlood; i++) ASSERT_EQ(record[size_t(i)], i) << "out of order";
}

// ---- symbols ----

// A producer that sends new names and keeps none has its share back once
// they are collected: it is never refused.
TEST_F(VyncBounds, NamesNothingHoldsGoBackToTheShare) {
  size_t base = loop_->run([] {
    vynSetSymbolRoots(markKept);
    vynCollectSymbols();
    return vynSymbolTableBytes();
  });
  // A name costs its length and 96 bytes: 600 rounds are some 64 KiB, four
  // times the share.
  limits(
      VynLimits{sizeof(VynLimits), 0, 0, 0, 0, static_cast<uint32_t>(base + (256 << 10)), 16 << 10, 0, 0});
  Peer &producer = peer();
  for (uint32_t round = 1; round <= 600; round++) {
    sendBytes(producer.fd(), symbolEcho(round, "order" + std::to_string(round) + "_", 1));
    ASSERT_EQ(producer.next(), VYN_FRAME_REPLY) << "round " << round;
  }
  EXPECT_TRUE(hookMessages().empty()) << hookMessages()[0];
}

// A table full of names that stored values hold refuses the one call that
// brings a new name, with an error reply; the connection stays and its
// next call with known names is served.
TEST_F(VyncBounds, AFullTableRefusesTheCallNotTheConnection) {
  size_t base = loop_->run([] {
    vynSetSymbolRoots(markKept);
    vynCollectSymbols();
    return vynSymbolTableBytes();
  });
  limits(VynLimits{sizeof(VynLimits), 0, 0, 0, 0, static_cast<uint32_t>(base + (32 << 10)), 1 << 20, 0, 0});
  Peer &filler = peer();
  // 400 kept names of 10 bytes or so: more than the table's room.
  for (uint32_t i = 0; i < 4; i++) {
    std::string frame = symbolEcho(i + 1, "held" + std::to_string(i) + "_", 100);
    frame.replace(13, 4, "keep");  // the same call, to "keep"
    sendBytes(filler.fd(), frame);
    filler.next();
  }
  Peer &reader = peer();
  sendBytes(reader.fd(), symbolEcho(1, "held0_", 10));
  ASSERT_EQ(reader.next(), VYN_FRAME_REPLY) << "known names";
  // More new names than a collection can make room for (it frees only
  // what the filler's refused call left).
  sendBytes(reader.fd(), symbolEcho(2, "brandNew", 200));
  EXPECT_EQ(reader.next(), VYN_FRAME_ERROR) << "new names";
  sendBytes(reader.fd(), symbolEcho(3, "held0_", 10));
  EXPECT_EQ(reader.next(), VYN_FRAME_REPLY) << "the connection stays";
  for (const std::string &m : hookMessages())
    EXPECT_NE(m.find("the call is refused"), std::string::npos) << m;
}

// ---- peers that never greet ----

// Past the bounds on connections that have not greeted (from one address,
// and in all) the oldest go at once; the newest, and a client that greets,
// are served.
TEST_F(VyncBounds, PeersThatNeverGreetAreBoundedOldestFirst) {
  setenv("ZEL_VYNC_MAX_UNGREETED", "6", 1);
  setenv("ZEL_VYNC_MAX_UNGREETED_PER_ADDRESS", "4", 1);
  loop_->run([] { vynServer::serverSettingsReload(); });
  std::vector<Peer *> a, b;
  for (int i = 0; i < 7; i++) a.push_back(&peer(false, "127.0.0.1"));
  for (int i = 0; i < 3; i++) b.push_back(&peer(false, "127.0.0.2"));
  Peer &client = peer(true, "127.0.0.1");
  sendBytes(client.fd(), intCall(1, "add", {2, 3}));
  ASSERT_EQ(client.next(), VYN_FRAME_REPLY);
  // From 127.0.0.1 the first three went for the bound per address; the
  // three from 127.0.0.2 and then the client (not greeted yet when it came)
  // took the count in all past six, so the next two oldest went too.
  for (int i = 0; i < 5; i++) EXPECT_TRUE(a[size_t(i)]->closed(5000)) << "a" << i;
  for (int i = 5; i < 7; i++) EXPECT_FALSE(a[size_t(i)]->hungUp()) << "a" << i;
  for (Peer *p : b) EXPECT_FALSE(p->hungUp());
  std::vector<std::string> hook = hookMessages();
  ASSERT_FALSE(hook.empty());
  EXPECT_NE(hook[0].find("that had not greeted closed"), std::string::npos) << hook[0];
}

}  // namespace
