// SPDX-License-Identifier: MIT
// Own binary: the clock base is fixed by the first reading in the process.
#include "kel.h"

#include <gtest/gtest.h>

namespace {

int64_t gWall = 5000;
int64_t fakeWall() { return gWall; }

TEST(KelClock, FirstReadingIsOneAndLaterReadingsFollowTheWallClock) {
  kelSetWallClock(fakeWall);
  EXPECT_EQ(kelClockNow(), 1u);
  EXPECT_EQ(kelClockNow(), 1u);
  gWall += 3600;
  EXPECT_EQ(kelClockNow(), 3601u);
  gWall = 5000 - 1;  // a wall clock set back before the base wraps around
  EXPECT_EQ(kelClockNow(), 0u);
  gWall -= 1;
  EXPECT_EQ(kelClockNow(), 4294967295u);
  kelSetWallClock(nullptr);
}

}  // namespace
