// The recording buffer: appends the recorder's PCM and measures its level.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace voxlet {

class Overlay;
struct Session;

// The most PCM a recording keeps: a little above two minutes (3,840,000
// bytes), so a recorder that runs faster than real time cannot grow the
// daemon without bound.
constexpr size_t kMaxRecordingBytes = 4000000;

class RecordingBuffer {
 public:
  RecordingBuffer(const Session* job, std::shared_ptr<Overlay> overlay) : job_(job), overlay_(std::move(overlay)) {}

  // Measures the chunk (largest sample magnitude; a level update to the
  // overlay at most every 40 ms), then appends it.
  void write(std::string_view chunk);
  // Copies a descriptor into the buffer through write(), chunk by chunk,
  // until end of file, an error, or kMaxRecordingBytes held (it then stops
  // reading, and the writer blocks until it is killed).
  void readFrom(int fd);

  std::string contents() const;
  // The recording, moved out without a copy once no more is written; size()
  // still tells how much was recorded.
  std::string take();
  size_t size() const;
  int peak() const;
  // Level updates go to the overlay only once this is called: a recording
  // may begin before its target is known.
  void startReporting() { reporting_.store(true); }
  // Waits until the first bytes have been written or `deadline` passes;
  // true when they have. Any thread.
  bool waitForFirstBytes(std::chrono::steady_clock::time_point deadline) const;

 private:
  const Session* job_;
  std::shared_ptr<Overlay> overlay_;
  mutable std::mutex mu_;
  mutable std::condition_variable written_;
  std::atomic<bool> reporting_{false};
  std::string buf_;  // guarded by mu_
  size_t taken_ = 0;  // guarded by mu_; the size of what take() moved out
  int peak_ = 0;     // guarded by mu_
  std::chrono::steady_clock::time_point last_{};  // guarded by mu_
};

}  // namespace voxlet
