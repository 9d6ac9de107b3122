// SPDX-License-Identifier: MIT
// The library's clock for waits and deadlines.
#pragma once

#include <cstdint>

// Milliseconds of a monotonic clock.
int64_t vynNowMs();
// Microseconds of the same clock.
int64_t vynNowUs();
