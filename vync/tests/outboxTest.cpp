// SPDX-License-Identifier: MIT
// A connection's pending output: what is left after partial sends, and
// what comes back in front of newer output when a send stopped part way.
#include "outbox.h"

#include <gtest/gtest.h>

#include <string>

using vynServer::Outbox;

namespace {

// "ab[REF1]cd[REF2]ef": frame bytes with two reply strings between them.
Outbox sample() {
  Outbox o;
  o.bytes = "abcdef";
  o.refs.push_back({2, "REF1"});
  o.refs.push_back({4, "REF2"});
  o.refBytes = 8;
  return o;
}

// What gather would hand to the socket, in order.
std::string wire(Outbox &o) {
  iovec iov[16];
  int n = o.gather(iov, 16);
  std::string s;
  for (int i = 0; i < n; ++i) s.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
  return s;
}

}  // namespace

TEST(Outbox, WhatIsLeftAfterEachPartialSendComesBackInFrontOfNewerOutput) {
  const std::string all = "abREF1cdREF2ef";
  for (size_t sentBytes = 0; sentBytes <= all.size(); ++sentBytes) {
    SCOPED_TRACE("sent " + std::to_string(sentBytes));
    Outbox sending = sample();
    sending.advance(sentBytes);
    EXPECT_EQ(wire(sending), all.substr(sentBytes));
    EXPECT_EQ(sending.left(), sentBytes < all.size());

    Outbox newer;
    newer.bytes = "xyz";
    newer.refs.push_back({1, "R3"});
    newer.refBytes = 2;
    newer.prepend(sending);
    EXPECT_EQ(wire(newer), all.substr(sentBytes) + "xR3yz");
    EXPECT_FALSE(sending.left());
    // The merged outbox goes on being sent correctly from any point.
    size_t rest = all.size() - sentBytes + 5;
    EXPECT_EQ(newer.refBytes + newer.bytes.size(), rest);
    newer.advance(rest / 2);
    EXPECT_EQ(wire(newer), (all.substr(sentBytes) + "xR3yz").substr(rest / 2));
  }
}

TEST(Outbox, CompactKeepsWhatIsUnsentAndWhereTheStringsGo) {
  Outbox o = sample();
  o.advance(8);  // "abREF1cd" gone
  o.compact(0);
  EXPECT_EQ(o.pos, 0u);
  EXPECT_EQ(wire(o), "REF2ef");
  o.advance(2);
  EXPECT_EQ(wire(o), "F2ef");
  o.reset();
  EXPECT_FALSE(o.left());
  EXPECT_TRUE(o.bytes.empty() && o.refs.empty());
  EXPECT_EQ(o.refBytes, 0u);
}
