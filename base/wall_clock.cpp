/*
 * Adds a shared atomic offset to the system clock, unless a nonzero frozen time replaces both.
 */
#include "base/wall_clock.h"

#include <atomic>
#include <chrono>

namespace voxlet {

namespace {
std::atomic<int64_t> offset{0};
std::atomic<int64_t> frozen{0};  // 0: the clock runs
}

int64_t unixMillis() {
  if (int64_t at = frozen.load()) return at;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() + offset.load();
}

// Shifts add up: 500, then -200, leaves 300.
void shiftWallClockForTesting(int64_t millis) { offset.fetch_add(millis); }

// The offset is kept and applies again after 0.
void freezeWallClockForTesting(int64_t millis) { frozen.store(millis); }

}  // namespace voxlet
