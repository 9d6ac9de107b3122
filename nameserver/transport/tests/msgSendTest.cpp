// SPDX-License-Identifier: MIT
// Sending: completions, the retry schedule, time limits, errors and the
// gathered sends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "transportTestUtil.h"
#include "transportTesting.h"

namespace {

struct Context {
  MsgContext *ctx = nullptr;
  explicit Context(int sock) {
    int err = 0;
    EXPECT_TRUE(msgOpen(&ctx, &err, sock));
  }
  ~Context() { msgRelease(ctx); }
  void putInts(int count) {
    for (int i = 0; i < count; i++) ASSERT_TRUE(msgPutInt(ctx, uint32_t(i)));
  }
};

void countCompletion(MsgContext *, void *data) { ++*static_cast<int *>(data); }

TEST(MsgSend, ASocketWithRoomCompletesInsideTheCommit) {
  SocketPair pair;
  Context c(pair.sock);
  c.putInts(10);
  int calls = 0;
  MsgCommitOptions options{MSG_COMMIT_COMPLETION, countCompletion, &calls};
  ASSERT_TRUE(msgCommit(c.ctx, &options));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(c.ctx->completionsFired, 1u);
  EXPECT_EQ(c.ctx->send.buffer, nullptr);
  EXPECT_EQ(c.ctx->retryTime, 0);
}

TEST(MsgSend, EmptyMessageClosesAtOnce) {
  SocketPair pair;
  Context c(pair.sock);
  EXPECT_EQ(msgCloseSync(c.ctx, 0), 0);
}

// Forces the scheduled retry due, flushes once more and checks the delay chosen.
void expectRetryAfter(MsgContext *ctx, int64_t delay) {
  ctx->retryTime = 1;
  int64_t before = time(nullptr);
  EXPECT_TRUE(msgFlush(ctx));
  int64_t after = time(nullptr);
  EXPECT_GE(ctx->retryTime, before + delay);
  EXPECT_LE(ctx->retryTime, after + delay);
}

TEST(MsgSend, SendsThatMoveNothingBackOff) {
  SocketPair pair;
  size_t filled = pair.fill();
  Context c(pair.sock);
  c.putInts(4096);
  int64_t before = time(nullptr);
  ASSERT_TRUE(msgCommit(c.ctx, nullptr));
  EXPECT_EQ(c.ctx->noProgress, 1);
  EXPECT_NE(c.ctx->retryTimerId, 0);
  EXPECT_GE(c.ctx->retryTime, before + 1);
  EXPECT_TRUE(msgFlush(c.ctx));  // not due yet: nothing happens
  EXPECT_EQ(c.ctx->noProgress, 1);

  const int64_t delays[] = {1, 1, 2, 2, 2, 2, 4, 4, 4, 4};  // attempts 2 to 11
  for (int64_t delay : delays) {
    SCOPED_TRACE(c.ctx->noProgress + 1);
    expectRetryAfter(c.ctx, delay);
  }
  EXPECT_EQ(c.ctx->noProgress, 11);

  // Room for part of the message: the next attempt moves data, the one after
  // it nothing, and the count starts again.
  Bytes junk(filled);
  for (size_t got = 0; got < filled;) {
    ssize_t n = read(pair.peer, junk.data(), filled - got);
    ASSERT_GT(n, 0);
    got += size_t(n);
  }
  expectRetryAfter(c.ctx, 1);
  EXPECT_EQ(c.ctx->noProgress, 1);
}

TEST(MsgSend, APeerThatTakesNothingIsGivenUpAtTheLimit) {
  for (uint32_t limit : {0u, 1000u}) {
    SCOPED_TRACE(limit);
    SocketPair pair;
    pair.fill();
    Context c(pair.sock);
    c.putInts(4096);
    EXPECT_EQ(msgCloseSync(c.ctx, limit), -1);
    EXPECT_EQ(c.ctx->error, 0);
  }
}

// Makes the far end of a loopback TCP connection send a reset, and waits until it arrived.
void resetByPeer(int sock, int peer) {
  linger abort{1, 0};
  ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  close(peer);
  pollfd watch{sock, POLLIN, 0};
  ASSERT_EQ(poll(&watch, 1, 10000), 1);
}

struct TcpPair {
  int sock = -1;
  int peer = -1;
  TcpPair() {
    ListenerOptions options{};
    int listener = -1;
    uint16_t port = 0;
    EXPECT_TRUE(smnMakeListener(&options, &listener, &port));
    ConnectOptions connectOptions{};
    EXPECT_TRUE(smnConnect(port, "127.0.0.1", nullptr, &connectOptions, &sock));
    EXPECT_TRUE(smnAcceptConnect(listener, nullptr, &peer));
    close(listener);
  }
  ~TcpPair() {
    if (sock >= 0) close(sock);
  }
};

TEST(MsgSend, AResetPeerGivesTheErrorNumber) {
  signal(SIGPIPE, SIG_DFL);  // a send must never raise it
  {
    SCOPED_TRACE("local pair, peer closed");
    SocketPair pair;
    close(pair.peer);
    pair.peer = -1;
    Context c(pair.sock);
    c.putInts(8);
    EXPECT_EQ(msgCloseSync(c.ctx, 1000), EPIPE);
    EXPECT_FALSE(msgFlush(c.ctx));  // a failed context is not sent again
  }
  {
    SCOPED_TRACE("tcp, peer reset");
    TcpPair tcp;
    resetByPeer(tcp.sock, tcp.peer);
    Context c(tcp.sock);
    c.putInts(8);
    int32_t result = msgCloseSync(c.ctx, 1000);
    EXPECT_TRUE(result == ECONNRESET || result == EPIPE) << result;
  }
}

TEST(MsgSend, TwentyBuffersGoOutInSeveralGatheredSends) {
  SocketPair pair;
  int big = 1 << 20;
  setsockopt(pair.sock, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  Context c(pair.sock);
  const int ints = 20 * kMsgBufferSize / 4;
  c.putInts(ints);
  MsgBuffer *first = c.ctx->last;
  int buffers = 0;
  for (; first != nullptr; first = first->previous) buffers++;
  ASSERT_EQ(buffers, 20);

  MsgSendStats before = msgSendStats();
  auto received = pair.startPeerReader();
  EXPECT_EQ(msgCloseSync(c.ctx, 10000), 0);
  MsgSendStats after = msgSendStats();
  pair.closeSock();
  Bytes expected;
  for (int i = 0; i < ints; i++) appendWord(expected, uint32_t(i));
  EXPECT_EQ(received.get(), expected);
  EXPECT_GE(after.sends - before.sends, 2u);
  EXPECT_LE(after.maxPieces, 16u);
}

// A first message stuck in a full socket keeps its buffer, so the next
// message's header starts in the last word of that buffer.
TEST(MsgSend, HeaderSplitOverTwoBuffersOnAHighSocketNumber) {
  SocketPair pair;
  size_t junk = pair.fill();
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const int high = 1500;
  if (files.rlim_cur <= rlim_t(high) && files.rlim_max > rlim_t(high)) {
    files.rlim_cur = high + 1;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  int sock = dup2(pair.sock, high) == high ? high : pair.sock;
  Context c(sock);
  c.putInts(2047);
  ASSERT_TRUE(msgCommit(c.ctx, nullptr));
  ASSERT_NE(c.ctx->send.buffer, nullptr);
  ASSERT_TRUE(msgPutPad(c.ctx));
  ASSERT_TRUE(msgPutInt(c.ctx, 5));
  ASSERT_EQ(c.ctx->commit.pointer + 4, c.ctx->commit.buffer->end);
  ASSERT_TRUE(msgHdrUpdate(c.ctx, 31));

  auto received = pair.startPeerReader();
  EXPECT_EQ(msgCloseSync(c.ctx, 20000), 0);
  if (sock != pair.sock) close(sock);
  pair.closeSock();
  Bytes expected(junk, 0xee);
  for (int i = 0; i < 2047; i++) appendWord(expected, uint32_t(i));
  for (uint32_t word : {31u, 4u, 5u}) appendWord(expected, word);
  EXPECT_EQ(received.get(), expected);
  EXPECT_EQ(sock, high) << "ran on a low socket number: the file limit is too small";
}

// The first message leaves while the second is still being built in the
// same buffer: the buffer must stay for the second.
TEST(MsgSend, ABufferSharedWithTheNextMessageStays) {
  SocketPair pair;
  size_t junk = pair.fill();
  Context c(pair.sock);
  c.putInts(1000);
  ASSERT_TRUE(msgCommit(c.ctx, nullptr));
  ASSERT_TRUE(msgPutPad(c.ctx));
  MsgBuffer *shared = c.ctx->commit.buffer;

  auto received = pair.startPeerReader();
  while (c.ctx->send.buffer != nullptr) {
    c.ctx->retryTime = 1;  // due now: the reader makes room meanwhile
    ASSERT_TRUE(msgFlush(c.ctx));
  }
  EXPECT_EQ(c.ctx->last, shared);
  c.putInts(3000);
  ASSERT_TRUE(msgHdrUpdate(c.ctx, 36));
  EXPECT_EQ(msgCloseSync(c.ctx, 10000), 0);
  pair.closeSock();
  Bytes expected(junk, 0xee);
  for (int i = 0; i < 1000; i++) appendWord(expected, uint32_t(i));
  appendWord(expected, 36);
  appendWord(expected, 3000 * 4);
  for (int i = 0; i < 3000; i++) appendWord(expected, uint32_t(i));
  EXPECT_EQ(received.get(), expected);
}

}  // namespace
