// SPDX-License-Identifier: MIT
// The frame reader both ends use.
#include "wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <vector>

// The frame reader both ends use: a header split across reads, a frame one
// byte short or exactly whole, and the lengths at and past the limit.
TEST(VyncWire, FrameReaderTellsMoreFrameAndErrorApart) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t limit;
    VynFrameRead want;
    uint32_t length;
  };
  const Case cases[] = {
      {{}, 8, VynFrameRead::more, 0},
      {{0, 0, 0}, 8, VynFrameRead::more, 0},
      {{0, 0, 0, 0}, 8, VynFrameRead::error, 0},
      {{0, 0, 0, 9}, 8, VynFrameRead::error, 9},
      {{0x80, 0, 0, 0, 1}, 8, VynFrameRead::error, 0x80000000u},
      {{0, 0, 0, 2, 1}, 8, VynFrameRead::more, 2},
      {{0, 0, 0, 2, 1, 2}, 8, VynFrameRead::frame, 2},
      {{0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 8, VynFrameRead::frame, 8},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case &c = cases[i];
    uint32_t length = 77;
    EXPECT_EQ(vynReadFrame(c.bytes.data(), c.bytes.size(), c.limit, &length), c.want) << "case " << i;
    EXPECT_EQ(length, c.length) << "case " << i;
  }
}
