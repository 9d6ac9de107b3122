// SPDX-License-Identifier: MIT
// The records a caller allocates: their size is checked, a larger record
// from a newer header is taken when its unknown tail is zero, and the
// library writes no byte past the caller's size.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "vync.h"
#include "vyncpp.h"

namespace {

// A record of `size` bytes inside a buffer with room behind it, all of it
// filled with a marker, so that a write past size shows.
template <typename R>
struct Padded {
  static constexpr unsigned char kMark = 0xA5;
  std::vector<unsigned char> bytes;
  explicit Padded(size_t room) : bytes(room, kMark) {}
  R *get() { return reinterpret_cast<R *>(bytes.data()); }
  bool markedFrom(size_t at) const {
    for (size_t i = at; i < bytes.size(); i++)
      if (bytes[i] != kMark) return false;
    return true;
  }
  bool zeroIn(size_t from, size_t to) const {
    for (size_t i = from; i < to; i++)
      if (bytes[i] != 0) return false;
    return true;
  }
};

struct SizeCase {
  const char *what;
  long delta;  // from sizeof the record
  bool tailSet;
  bool accepted;
};
// The one table every record goes through.
const SizeCase kSizes[] = {
    {"its own size", 0, false, true},
    {"a newer, larger record", 16, false, true},
    {"a larger record with an unknown field set", 16, true, false},
    {"one byte short", -1, false, false},
    {"zero", LONG_MIN, false, false},
    {"over 4096", 4097, false, false},
};

size_t sizeFor(size_t own, const SizeCase &c) {
  if (c.delta == LONG_MIN) return 0;
  if (c.delta == 4097) return 4097;
  return size_t(long(own) + c.delta);
}

// Sets up a record of the case's size the way a caller's init would, with
// the last byte of an unknown tail set when the case says so.
template <typename R, typename Init>
R *prepare(Padded<R> &buffer, const SizeCase &c, Init init) {
  size_t size = sizeFor(sizeof(R), c);
  R *r = buffer.get();
  if (size >= sizeof(R) && size <= 4096) {
    EXPECT_EQ(init(r, size), 0) << c.what;
  } else {
    EXPECT_NE(init(r, size), 0) << c.what;  // the init call refuses it too
    init(r, sizeof(R));
    r->size = int32_t(size);
  }
  if (c.tailSet) buffer.bytes[size - 1] = 1;
  return r;
}

TEST(VyncRecords, ConnectOptionsSizes) {
  VyncConnectOptions defaults = vyn::connectOptions();
  EXPECT_EQ(defaults.size, int32_t(sizeof defaults));
  EXPECT_EQ(defaults.connectTimeoutMs, 10000);
  EXPECT_EQ(defaults.startTimeoutMs, 10000);
  EXPECT_EQ(defaults.toolName, nullptr);
  // Nobody listens there: any result but VYNC_BAD_ARGS shows the record
  // was taken.
  const int closed = 1;
  for (const SizeCase &c : kSizes) {
    Padded<VyncConnectOptions> buffer(8192);
    VyncConnectOptions *o = prepare(buffer, c, [](VyncConnectOptions *r, size_t n) {
      return vyncConnectOptionsInit(r, n) == VYNC_OK ? 0 : -1;
    });
    o->connectTimeoutMs = 500;
    VyncClient *client = nullptr;
    int rc = vyncConnectTo(&client, "127.0.0.1", closed, o);
    EXPECT_EQ(rc != VYNC_BAD_ARGS, c.accepted) << c.what << ": " << vyncResultName(rc);
    vyncDisconnect(client);
    rc = vyncConnectToAsync(
        &client, "127.0.0.1", closed, o, [](VyncClient *, int, void *) {}, nullptr);
    EXPECT_EQ(rc == VYNC_OK, c.accepted) << c.what << " (asynchronous)";
    vyncDisconnect(client);
  }
}

TEST(VyncRecords, LimitsSizes) {
  VynLimits saved = vyn::limits();
  ASSERT_EQ(vynGetLimits(&saved), 0);
  for (const SizeCase &c : kSizes) {
    Padded<VynLimits> buffer(8192);
    VynLimits *l = prepare(buffer, c, vynLimitsInit);
    l->maxDepth = saved.maxDepth + 1;
    EXPECT_EQ(vynSetLimits(l) == 0, c.accepted) << c.what;
    VynLimits now = vyn::limits();
    vynGetLimits(&now);
    EXPECT_EQ(now.maxDepth, c.accepted ? saved.maxDepth + 1 : saved.maxDepth) << c.what;
    ASSERT_EQ(vynSetLimits(&saved), 0);

    // Filled for exactly size bytes: known fields, zeros past them.
    Padded<VynLimits> out(8192);
    size_t size = sizeFor(sizeof(VynLimits), c);
    out.get()->size = int32_t(size);
    bool filled = vynGetLimits(out.get()) == 0;
    EXPECT_EQ(filled, size >= sizeof(VynLimits) && size <= 4096) << c.what;
    if (!filled) {
      EXPECT_TRUE(out.markedFrom(sizeof(int32_t))) << c.what << ": written though refused";
      continue;
    }
    EXPECT_EQ(out.get()->size, int32_t(size)) << c.what;
    EXPECT_EQ(out.get()->maxDepth, saved.maxDepth) << c.what;
    EXPECT_TRUE(out.zeroIn(sizeof(VynLimits), size)) << c.what;
    EXPECT_TRUE(out.markedFrom(size)) << c.what << ": written past size";
  }
  EXPECT_EQ(vynGetLimits(nullptr), -1);
  EXPECT_EQ(vynSetLimits(nullptr), -1);
}

TEST(VyncRecords, ParseErrorSizes) {
  const char bad[] = "(a \"open";
  for (const SizeCase &c : kSizes) {
    if (c.tailSet) continue;  // a record the library fills has no tail to check
    Padded<VynParseError> buffer(8192);
    size_t size = sizeFor(sizeof(VynParseError), c);
    VynParseError *err = buffer.get();
    err->size = int32_t(size);
    VynValue v = vynMakeSymbol("sentinel");  // symbols stay: nothing leaks when it is overwritten
    int rc = vynParse(bad, sizeof bad - 1, &v, err);
    EXPECT_EQ(rc, -1) << c.what;
    EXPECT_EQ(v, nullptr) << c.what;
    if (!c.accepted) {
      EXPECT_TRUE(buffer.markedFrom(sizeof(int32_t))) << c.what << ": written though refused";
      // Good text is refused too: the record is a bad argument.
      EXPECT_EQ(vynParse("(a)", 3, &v, err), -1) << c.what;
      EXPECT_EQ(v, nullptr);
      continue;
    }
    EXPECT_NE(strstr(err->message, "unterminated"), nullptr) << c.what << ": " << err->message;
    EXPECT_EQ(err->size, int32_t(size)) << c.what;
    EXPECT_TRUE(buffer.zeroIn(sizeof(VynParseError), size)) << c.what;
    EXPECT_TRUE(buffer.markedFrom(size)) << c.what << ": written past size";
  }
  VynParseError e;
  EXPECT_EQ(vynParseErrorInit(&e, sizeof e - 1), -1);
  EXPECT_EQ(vynParseErrorInit(nullptr, sizeof e), -1);
  VynValue v = nullptr;
  EXPECT_EQ(vynParse("(a)", 3, &v, nullptr), 0);  // no record at all is fine
  vynFree(v);
}

}  // namespace
