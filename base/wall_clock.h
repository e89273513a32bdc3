// Wall-clock time in Unix milliseconds, with an offset that tests can move.
#pragma once

#include <cstdint>

namespace voxlet {

int64_t unixMillis();

// Moves the clock seen by unixMillis() by `millis` (tests only).
void shiftWallClockForTesting(int64_t millis);

// Stops the clock seen by unixMillis() at `millis`, so that a test can stand
// exactly one millisecond before or at a boundary (tests only); 0 lets it
// run again.
void freezeWallClockForTesting(int64_t millis);

}  // namespace voxlet
