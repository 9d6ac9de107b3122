// SPDX-License-Identifier: MIT
// The client driven by a host loop: a connect that does not block, calls
// answered through completions, call-backs delivered from the step, and
// the blocking calls mixed in without losing either side's frames.
#include "nsclientpp.h"
#include "vyncTesting.h"
#include "vyncpp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex gSlowLock;
std::condition_variable gSlowChanged;
bool gSlowReleased = false;

int fnEcho(int, VynValue argv[]) {
  vynSetRetVal(vynCopyDeep(argv[1]));
  return 0;
}
// Calls the client's procedure named by argv[1] (a proc reference) with
// argv[2] before it answers: the call-back comes first on the wire.
int fnNotify(int, VynValue argv[]) {
  vynApply(argv[1], vynNCons(vynCopyDeep(argv[2])));
  vynSetRetVal(vynMakeSymbol("done"));
  return 0;
}
int fnFail(int, VynValue[]) {
  vynSetErrorReply("refused on purpose");
  return 0;
}
// Holds the loop until the test lets it go: a reply that comes late.
int fnSlow(int, VynValue[]) {
  std::unique_lock<std::mutex> guard(gSlowLock);
  gSlowChanged.wait_for(guard, std::chrono::seconds(10), [] { return gSlowReleased; });
  return 0;
}

VynValue parse(const char *text) {
  VynValue v = nullptr;
  VynParseError err = vyn::parseError();
  EXPECT_EQ(vynParse(text, strlen(text), &v, &err), 0) << text << ": " << err.message;
  return v;
}

// The call-backs a client received, in order, as text.
std::vector<std::string> gSeen;
void onNote(VyncClient *, VynValue args, void *) { gSeen.push_back(vynToText(args)); }

struct Outcome {
  int calls = 0;
  int result = -1;
  std::string reply;
  std::string error;
  size_t seenAtDone = 0;  // call-backs run before the completion
};

void onDone(VyncClient *c, int result, VynValue reply, void *data) {
  auto *o = static_cast<Outcome *>(data);
  o->calls++;
  o->result = result;
  o->seenAtDone = gSeen.size();
  o->reply = result == VYNC_OK ? vynToText(reply) : "";
  o->error = result == VYNC_OK ? "" : vyncErrorText(c);
  vynFree(reply);
}

void onConnected(VyncClient *, int result, void *data) {
  auto *o = static_cast<Outcome *>(data);
  o->calls++;
  o->result = result;
}

// What a host loop does: poll the descriptor for its events within the
// client's time-out, then step, until pred holds or 10 s passed.
bool pumpUntil(VyncClient *c, const std::function<bool()> &pred) {
  for (int rounds = 0; rounds < 100000 && !pred(); ++rounds) {
    int want = vyncEvents(c);
    pollfd p{vyncFileno(c),
             static_cast<short>(((want & VYNC_WANT_READ) ? POLLIN : 0) |
                                ((want & VYNC_WANT_WRITE) ? POLLOUT : 0)),
             0};
    int timeout = vyncTimeout(c);
    if (timeout < 0 || timeout > 100) timeout = 100;
    poll(&p, 1, timeout);
    vyncStep(c);
  }
  return pred();
}

class AsyncClient : public ::testing::Test {
 protected:
  void SetUp() override {
    gSeen.clear();
    gSlowReleased = false;
    VynValue procs = vynCons(vynDefineProcedure("echo", fnEcho, 2, 2, "xg"),
                             vynCons(vynDefineProcedure("notify", fnNotify, 3, 3, "xgg"),
                                     vynCons(vynDefineProcedure("fail", fnFail, 1, 1, "x"),
                                             vynNCons(vynDefineProcedure("slow", fnSlow, 1, 1, "x")))));
    service_ = vynListenService("asynctest", "svc", "v1", procs, nullptr, 0, &port_);
    ASSERT_NE(service_, nullptr);
    loop_ = std::make_unique<TestLoop>();
  }
  void TearDown() override {
    release();
    if (loop_) loop_->run([] { vyncExit(); });
    loop_.reset();
  }
  static void release() {
    std::lock_guard<std::mutex> guard(gSlowLock);
    gSlowReleased = true;
    gSlowChanged.notify_all();
  }

  // A client connected the asynchronous way, call-back "note" defined.
  VyncClient *connect() {
    VyncClient *c = nullptr;
    Outcome connected;
    EXPECT_EQ(vyncConnectToAsync(&c, "127.0.0.1", port_, nullptr, onConnected, &connected), VYNC_OK);
    if (!c) return nullptr;
    vyncDefineCallback(c, "note", onNote, nullptr);
    EXPECT_TRUE(pumpUntil(c, [&] { return connected.calls > 0; }));
    EXPECT_EQ(connected.result, VYNC_OK) << vyncErrorText(c);
    EXPECT_EQ(connected.calls, 1);
    return c;
  }

  VynServiceHandle service_ = nullptr;
  int port_ = 0;
  std::unique_ptr<TestLoop> loop_;
};

TEST_F(AsyncClient, CallsQueuedWhileConnectingAnswerInOrderWithTheirCallbacks) {
  VyncClient *c = nullptr;
  Outcome connected;
  ASSERT_EQ(vyncConnectToAsync(&c, "127.0.0.1", port_, nullptr, onConnected, &connected), VYNC_OK);
  vyncDefineCallback(c, "note", onNote, nullptr);
  // Made before the connect ended: they go out once it has.
  std::vector<Outcome> outcomes(200);
  for (int i = 0; i < 200; ++i) {
    VynValue args = parse(("(" + std::to_string(i) + ")").c_str());
    ASSERT_EQ(vyncCallAsync(c, "echo", args, 10000, onDone, &outcomes[i]), VYNC_OK);
    vynFree(args);
  }
  Outcome notified;
  VynValue args = vynCons(vynMakeProcRef("note", 0), vynNCons(parse("(hello 1)")));
  ASSERT_EQ(vyncCallAsync(c, "notify", args, 10000, onDone, &notified), VYNC_OK);
  vynFree(args);
  EXPECT_EQ(notified.calls, 0);  // never from inside the call

  ASSERT_TRUE(pumpUntil(c, [&] { return notified.calls > 0; }));
  EXPECT_EQ(connected.calls, 1);
  EXPECT_EQ(connected.result, VYNC_OK);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(outcomes[i].calls, 1) << i;
    EXPECT_EQ(outcomes[i].reply, std::to_string(i));
  }
  // The call-back came before the reply, and within the same steps.
  EXPECT_EQ(notified.reply, "done");
  EXPECT_EQ(notified.seenAtDone, 1u);
  EXPECT_EQ(gSeen, std::vector<std::string>{"((hello 1))"});
  vyncDisconnect(c);
}

TEST_F(AsyncClient, FailuresReachTheCompletion) {
  VyncClient *c = connect();
  ASSERT_NE(c, nullptr);
  Outcome failed, late, dropped;
  ASSERT_EQ(vyncCallAsync(c, "fail", nullptr, 10000, onDone, &failed), VYNC_OK);
  ASSERT_TRUE(pumpUntil(c, [&] { return failed.calls > 0; }));
  EXPECT_EQ(failed.result, VYNC_REMOTE_ERROR);
  EXPECT_EQ(failed.error, "refused on purpose");
  ASSERT_EQ(vyncCallAsync(c, "slow", nullptr, 50, onDone, &late), VYNC_OK);
  int due = vyncTimeout(c);  // the call's limit, not "no deadline"
  EXPECT_TRUE(due >= 0 && due <= 50) << due;
  ASSERT_TRUE(pumpUntil(c, [&] { return late.calls > 0; }));
  EXPECT_EQ(late.result, VYNC_TIMEOUT);

  // The late reply, once it comes, is dropped; the client goes on.
  release();
  Outcome after;
  VynValue seven = parse("(7)");
  ASSERT_EQ(vyncCallAsync(c, "echo", seven, 10000, onDone, &after), VYNC_OK);
  ASSERT_TRUE(pumpUntil(c, [&] { return after.calls > 0; }));
  EXPECT_EQ(after.reply, "7");
  EXPECT_EQ(late.calls, 1);

  // A disconnect answers what is still outstanding, once.
  ASSERT_EQ(vyncCallAsync(c, "echo", seven, 10000, onDone, &dropped), VYNC_OK);
  vynFree(seven);
  vyncDisconnect(c);
  EXPECT_EQ(dropped.calls, 1);
  EXPECT_EQ(dropped.result, VYNC_CONN_LOST);

  // Bad arguments are refused at once, and nothing runs.
  EXPECT_EQ(vyncCallAsync(nullptr, "echo", nullptr, 0, onDone, &dropped), VYNC_BAD_ARGS);
  EXPECT_EQ(vyncConnectToAsync(&c, "127.0.0.1", 0, nullptr, onConnected, nullptr), VYNC_BAD_ARGS);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(dropped.calls, 1);
}

TEST_F(AsyncClient, ConnectFailuresAndTheServerGoingAreReported) {
  // Nobody listens on this port.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof any;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&any), &len), 0);
  close(fd);
  VyncClient *c = nullptr;
  Outcome connected, call;
  ASSERT_EQ(vyncConnectToAsync(&c, "127.0.0.1", ntohs(any.sin_port), nullptr, onConnected, &connected),
            VYNC_OK);
  ASSERT_EQ(vyncCallAsync(c, "echo", nullptr, -1, onDone, &call), VYNC_OK);
  ASSERT_TRUE(pumpUntil(c, [&] { return call.calls > 0; }));
  EXPECT_EQ(connected.result, VYNC_REFUSED);
  EXPECT_EQ(call.result, VYNC_CONN_LOST);
  EXPECT_NE(std::string(vyncErrorText(c)).find("connect to 127.0.0.1"), std::string::npos)
      << vyncErrorText(c);
  EXPECT_EQ(vyncEvents(c), 0);
  vyncDisconnect(c);

  // The server ending its connections: a call made then fails, at once
  // or through its completion, and the step says the connection is lost.
  c = connect();
  ASSERT_NE(c, nullptr);
  loop_->run([] { vyncExit(); });
  Outcome after;
  int rc = vyncCallAsync(c, "echo", nullptr, -1, onDone, &after);
  ASSERT_TRUE(pumpUntil(c, [&] { return vyncEvents(c) == 0; }));
  EXPECT_EQ(vyncStep(c), VYNC_CONN_LOST);
  if (rc == VYNC_OK) {
    EXPECT_EQ(after.calls, 1);
    EXPECT_EQ(after.result, VYNC_CONN_LOST);
  } else {
    EXPECT_EQ(rc, VYNC_CONN_LOST);
    EXPECT_EQ(after.calls, 0);
  }
  vyncDisconnect(c);
}

// After a blocking call the call-back it read waits in the client while
// the socket has nothing: a loop that only polls would never run it.
TEST_F(AsyncClient, CallbackLeftByABlockingCallIsDueAtOnce) {
  VyncClient *c = connect();
  ASSERT_NE(c, nullptr);
  VynValue args = vynCons(vynMakeProcRef("note", 0), vynNCons(parse("(left over)")));
  VynValue reply = nullptr;
  ASSERT_EQ(vyncCall(c, "notify", args, 10000, &reply), VYNC_OK);
  vynFree(args);
  vynFree(reply);
  pollfd p{vyncFileno(c), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  EXPECT_EQ(vyncPending(c), 1);
  EXPECT_EQ(vyncTimeout(c), 0);
  EXPECT_EQ(vyncStep(c), VYNC_OK);
  EXPECT_EQ(gSeen, std::vector<std::string>{"((left over))"});
  EXPECT_EQ(vyncPending(c), 0);
  EXPECT_EQ(vyncTimeout(c), -1);

  // A blocking call made while an asynchronous one is unanswered reads
  // past its reply: that reply is kept for the next step, not dropped.
  Outcome early;
  VynValue one = parse("(1)"), two = parse("(2)");
  ASSERT_EQ(vyncCallAsync(c, "echo", one, 10000, onDone, &early), VYNC_OK);
  ASSERT_EQ(vyncCall(c, "echo", two, 10000, &reply), VYNC_OK);
  EXPECT_EQ(vynToText(reply), "2");
  vynFree(reply);
  vynFree(one);
  vynFree(two);
  EXPECT_EQ(early.calls, 0);
  EXPECT_EQ(vyncTimeout(c), 0);
  vyncStep(c);
  EXPECT_EQ(early.calls, 1);
  EXPECT_EQ(early.reply, "1");
  vyncDisconnect(c);
}

// A completion that disconnects its own client inside the step.
void closeInDone(VyncClient *c, int result, VynValue reply, void *data) {
  onDone(c, result, reply, data);
  vyncDisconnect(c);
}

TEST_F(AsyncClient, ACompletionMayDisconnectItsClient) {
  VyncClient *c = connect();
  ASSERT_NE(c, nullptr);
  Outcome first, second;
  VynValue x = parse("(x)");
  ASSERT_EQ(vyncCallAsync(c, "echo", x, 10000, closeInDone, &first), VYNC_OK);
  ASSERT_EQ(vyncCallAsync(c, "echo", x, 10000, onDone, &second), VYNC_OK);
  vynFree(x);
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    pollfd p{vyncFileno(c), POLLIN, 0};
    poll(&p, 1, 100);
    gone = vyncStep(c) == VYNC_CONN_LOST;  // freed then: not touched again
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(first.result, VYNC_OK);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(second.result, VYNC_CONN_LOST);
}

// A pattern the name server cannot compile is the caller's fault: said at
// once with the compiler's message, and no program is started for it.
TEST(VersionPattern, BadPatternIsABadArgumentAndStartsNothing) {
  char marker[] = "/tmp/zelAsyncMarkerXXXXXX";
  int fd = mkstemp(marker);
  ASSERT_GE(fd, 0);
  close(fd);
  unlink(marker);
  std::string program = "/bin/sh -c 'touch " + std::string(marker) + "'";
  VyncConnectOptions options = vyn::connectOptions();
  options.startProgram = program.c_str();
  options.connectTimeoutMs = 2000;
  VyncClient *c = nullptr;
  EXPECT_EQ(vyncConnect(&c, "zelMsgServer", "BB", "[", &options), VYNC_BAD_ARGS);
  EXPECT_EQ(c, nullptr);
  std::string why = vyncErrorText(nullptr);
  EXPECT_NE(why.find("bad version pattern '['"), std::string::npos) << why;
  EXPECT_GT(why.size(), strlen("bad version pattern '[': ")) << why;
  EXPECT_NE(access(marker, F_OK), 0);
  // The same, at once, for the connect that does not block.
  EXPECT_EQ(vyncConnectAsync(&c, "zelMsgServer", "BB", "[", &options, nullptr, nullptr), VYNC_BAD_ARGS);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(std::string(vyncErrorText(nullptr)), why);

  // The name-server client refuses it before anything is sent.
  NscEndpoint ep;
  ep.host = "127.0.0.1";
  ep.port = 1;
  NscTuple t;
  EXPECT_EQ(nscFindService(ep, NscQuery{"s", "zelMsgServer", "BB", "["}, 0, &t), NSC_BAD_ARGUMENT);
}

}  // namespace
