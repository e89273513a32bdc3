/*
 * Returns wall-clock milliseconds since the Unix epoch plus a shared atomic offset, to which each
 * shift is added.
 */
#include "base/clock.h"

#include <atomic>
#include <chrono>

namespace voxlet {

namespace {
std::atomic<int64_t> offset{0};
}

int64_t unixMillis() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() + offset.load();
}

void shiftClockForTesting(int64_t millis) { offset.fetch_add(millis); }

}  // namespace voxlet
