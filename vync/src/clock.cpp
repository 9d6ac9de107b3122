// SPDX-License-Identifier: MIT
#include "clock.h"

#include <chrono>

int64_t vynNowMs() {
  using namespace std::chrono;
  // The cast truncates: 1999 us reads as 1 ms.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t vynNowUs() {
  using namespace std::chrono;
  // The epoch is unspecified, so only differences between readings mean anything.
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}
