// SPDX-License-Identifier: MIT
// Encodings of the put operations and the shape of the buffer chain.
#include <gtest/gtest.h>

#include <functional>

#include "transportTestUtil.h"
#include "transportTesting.h"

namespace {

using Build = std::function<void(MsgContext *)>;

// Builds one message on a socket pair, sends it whole and returns the bytes the peer got.
Bytes wireOf(const Build &build) {
  SocketPair pair;
  MsgContext *ctx = nullptr;
  // Starts at -1 so that the check for 0 below proves msgOpen wrote it.
  int err = -1;
  EXPECT_TRUE(msgOpen(&ctx, &err, pair.sock));
  EXPECT_EQ(err, 0);
  build(ctx);
  // The peer must be reading before the close: a message larger than the socket's buffer could not
  // leave otherwise, and msgCloseSync would run into its 10 s limit.
  auto received = pair.startPeerReader();
  EXPECT_EQ(msgCloseSync(ctx, 10000), 0);
  msgRelease(ctx);
  pair.closeSock();
  return received.get();
}

Bytes words(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (uint32_t v : values) appendWord(out, v);
  return out;
}

Bytes concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `build` puts but never commits; the msgCloseSync in wireOf sends what it left.
struct EncodingCase {
  const char *name;
  Build build;
  Bytes expected;
};

TEST(MsgEncoding, PutsProduceXdrWords) {
  const EncodingCase cases[] = {
      {"int big-endian", [](MsgContext *c) { msgPutInt(c, 0x01020304); }, words({0x01020304})},
      {"five letters padded to 12 bytes",
       [](MsgContext *c) { msgPutString(c, "abcde", 5); },
       {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}},
      {"empty string is one word", [](MsgContext *c) { msgPutString(c, "", 0); }, words({0})},
      {"four bytes get no padding",
       [](MsgContext *c) { msgPutString(c, "wxyz", 4); },
       {0, 0, 0, 4, 'w', 'x', 'y', 'z'}},
      {"header with type and body length",
       [](MsgContext *c) {
         // The pad reserves the 8 header bytes, filled in once the body is there. Length 12 leaves
         // the header out: 4 for the 7, 4 for the string's length word, 4 for "ab" and its two
         // zero bytes.
         msgPutPad(c);
         msgPutInt(c, 7);
         msgPutString(c, "ab", 2);
         msgHdrUpdate(c, 23);
       },
       concat(words({23, 12, 7, 2}), {'a', 'b', 0, 0})},
      {"type keeps 16 bits zero-extended",
       [](MsgContext *c) {
         // 0xffff has its top bit set, so a sign-extending conversion would put 0xffffffff on the
         // wire.
         msgPutPad(c);
         msgHdrUpdate(c, 0xffff);
       },
       words({0xffff, 0})},
      {"pad without update leaves a zero header",
       [](MsgContext *c) {
         msgPutPad(c);
         msgPutInt(c, 9);
       },
       words({0, 0, 9})},
      {"bare protocol word", [](MsgContext *c) { msgPutInt(c, 42); }, words({42})},
  };
  for (const EncodingCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wireOf(c.build), c.expected);
  }
}

TEST(MsgEncoding, HeaderUpdateNeedsEightBytes) {
  Bytes got = wireOf([](MsgContext *c) {
    EXPECT_FALSE(msgHdrUpdate(c, 5));  // nothing put yet
    msgPutInt(c, 1);
    EXPECT_FALSE(msgHdrUpdate(c, 5));
    msgPutInt(c, 2);
    EXPECT_TRUE(msgHdrUpdate(c, 5));
  });
  // The two ints served as the header: the update overwrote 1 and 2 with type 5 and body length 8
  // - 8 = 0.
  EXPECT_EQ(got, words({5, 0}));
}

TEST(MsgEncoding, OversizedStringIsRefusedBeforeReadingIt) {
  SocketPair pair;
  MsgContext *ctx = nullptr;
  int err = 0;
  ASSERT_TRUE(msgOpen(&ctx, &err, pair.sock));
  ASSERT_TRUE(msgPutInt(ctx, 1));
  // The length would wrap the padding arithmetic; the bytes behind "x" are never read.
  EXPECT_FALSE(msgPutString(ctx, "x", UINT32_MAX));
  EXPECT_FALSE(msgPutString(ctx, "x", kMsgMaxLength));
  // Still the 4 bytes of the int: a refused string leaves not even its length word behind.
  EXPECT_EQ(msgLength(ctx), 4u);
  msgRelease(ctx);
}

// A context whose puts stay uncommitted, so the chain can be inspected in memory. The destructor
// releases the context before the member `pair` goes away.
struct Chain {
  SocketPair pair;
  MsgContext *ctx = nullptr;
  Chain() {
    int err = 0;
    EXPECT_TRUE(msgOpen(&ctx, &err, pair.sock));
  }
  ~Chain() { msgRelease(ctx); }
  int buffers() const {
    int n = 0;
    for (MsgBuffer *b = ctx->last; b != nullptr; b = b->previous) n++;
    return n;
  }
  // Needs at least one put before it: until then there is no write buffer.
  size_t writeOffset() const { return size_t(ctx->write.pointer - ctx->write.buffer->start); }
  void putInts(int count) {
    for (int i = 0; i < count; i++) ASSERT_TRUE(msgPutInt(ctx, uint32_t(i)));
  }
};

TEST(MsgChain, OpenTakesNoBufferUntilTheFirstPut) {
  Chain chain;
  EXPECT_EQ(chain.buffers(), 0);
  EXPECT_EQ(chain.ctx->write.buffer, nullptr);
}

TEST(MsgChain, TheIntAfterAFullBufferTakesTheNext) {
  Chain chain;
  // 2048 words of 4 bytes are exactly kMsgBufferSize. The write pointer then rests on `end`, and
  // the next buffer is taken only when another byte has to be written.
  chain.putInts(2048);
  EXPECT_EQ(chain.buffers(), 1);
  EXPECT_EQ(chain.ctx->write.pointer, chain.ctx->write.buffer->end);
  chain.putInts(1);
  EXPECT_EQ(chain.buffers(), 2);
  EXPECT_EQ(chain.writeOffset(), 4u);
  EXPECT_EQ(msgLength(chain.ctx), 8196u);
}

struct SplitCase {
  const char *name;
  int intsBefore;  // words already in the first buffer
  std::string text;
  size_t secondBufferBytes;  // where the write pointer ends in the second buffer
};

TEST(MsgChain, StringsSplitAtBufferEnds) {
  // 2046 words take 8184 bytes and leave 8. The length word and "abcd" fill those, so "ef" and two
  // padding bytes make 4 in the second buffer. After 2047 words the length word fills the last 4,
  // and 6 + 2 bytes follow in the second.
  const SplitCase cases[] = {
      {"bytes cross the end, padding in the second", 2046, "abcdef", 4},
      {"length word ends a buffer, bytes all in the next", 2047, "abcdef", 8},
      {"string ends exactly at the end", 2046, "abcd", 0},
  };
  for (const SplitCase &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes expected;
    Bytes got = wireOf([&](MsgContext *ctx) {
      for (int i = 0; i < c.intsBefore; i++) msgPutInt(ctx, uint32_t(i));
      ASSERT_TRUE(msgPutString(ctx, c.text.data(), uint32_t(c.text.size())));
      // 0 means no second buffer was taken: the write pointer stands at the end of the first.
      size_t at = c.secondBufferBytes == 0 ? kMsgBufferSize : c.secondBufferBytes;
      EXPECT_EQ(size_t(ctx->write.pointer - ctx->write.buffer->start), at);
      EXPECT_EQ(ctx->last->previous != nullptr, c.secondBufferBytes != 0);
    });
    for (int i = 0; i < c.intsBefore; i++) appendWord(expected, uint32_t(i));
    appendString(expected, c.text);
    EXPECT_EQ(got, expected);
  }
}

// A body large enough for `buffers` buffers, as a reference encoding and as puts.
struct BigReply {
  std::vector<std::string> items;
  explicit BigReply(int buffers) {
    size_t total = 8;
    // An item costs its length word, the text rounded up to 4, and an int: 37 letters make 4 + 40
    // + 4 = 48. The largest, 336 letters, costs 344, so the total passes the start of the last
    // buffer by at least 100 bytes and ends well inside it.
    for (int i = 0; total < size_t(buffers - 1) * kMsgBufferSize + 100; i++) {
      items.push_back(std::string(size_t(37 + i % 300), char('a' + i % 26)));
      total += 4 + (items.back().size() + 3) / 4 * 4 + 4;
    }
  }
  Bytes expected(uint16_t type) const {
    Bytes body;
    for (size_t i = 0; i < items.size(); i++) {
      appendString(body, items[i]);
      appendWord(body, uint32_t(i));
    }
    Bytes all = words({type, uint32_t(body.size())});
    return concat(all, body);
  }
  void put(MsgContext *ctx, uint16_t type) const {
    ASSERT_TRUE(msgPutPad(ctx));
    for (size_t i = 0; i < items.size(); i++) {
      ASSERT_TRUE(msgPutString(ctx, items[i].data(), uint32_t(items[i].size())));
      ASSERT_TRUE(msgPutInt(ctx, uint32_t(i)));
    }
    // Has to come last: the body length is known only now.
    ASSERT_TRUE(msgHdrUpdate(ctx, type));
  }
};

TEST(MsgChain, ReplyOverOneBufferGoesOutWhole) {
  BigReply reply(3);
  EXPECT_EQ(wireOf([&](MsgContext *ctx) { reply.put(ctx, 31); }), reply.expected(31));
}

TEST(MsgPool, BuffersComeBackLastInFirstOutAndAtMostFour) {
  // The pool belongs to the process, so buffers cached by earlier tests would upset the order and
  // the count.
  msgPoolDrain();
  uint8_t *taken[5];
  for (uint8_t *&b : taken) ASSERT_TRUE(msgBufferGet(&b));
  for (uint8_t *b : taken) msgBufferPut(b);
  EXPECT_EQ(msgPoolCachedCount(), 4);
  // The fifth went in after the fourth was dropped.
  const uint8_t *order[] = {taken[4], taken[2], taken[1], taken[0]};
  for (const uint8_t *want : order) {
    uint8_t *got = nullptr;
    ASSERT_TRUE(msgBufferGet(&got));
    EXPECT_EQ(got, want);
    // Freed instead of given back, so that the pool runs empty.
    delete[] got;
  }
  EXPECT_EQ(msgPoolCachedCount(), 0);
}

TEST(MsgPool, SentRepliesLeaveTheirBuffersCached) {
  msgPoolDrain();
  BigReply three(3);
  wireOf([&](MsgContext *ctx) { three.put(ctx, 31); });
  // The whole reply is built before any of it is sent, so its three buffers existed at once and
  // all came back.
  EXPECT_EQ(msgPoolCachedCount(), 3);
  wireOf([&](MsgContext *ctx) { three.put(ctx, 31); });
  EXPECT_EQ(msgPoolCachedCount(), 3);  // reused, not added
  BigReply six(6);
  wireOf([&](MsgContext *ctx) { six.put(ctx, 36); });
  // Six came back, but the pool keeps at most kMsgPoolMax.
  EXPECT_EQ(msgPoolCachedCount(), 4);
  msgPoolDrain();
}

}  // namespace
