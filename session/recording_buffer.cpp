/*
 * Collects 16-bit PCM from a descriptor under one mutex, while other threads may ask for its size,
 * peak or first bytes. readFrom() pulls blocks and hands each to write(), which measures and
 * appends it, then wakes waiters. take() moves the bytes out but adds their count to a running
 * total, on which size() and the cap rest.
 */
#include "session/recording_buffer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "overlay/overlay.h"

namespace voxlet {

void RecordingBuffer::write(std::string_view chunk) {
  int max = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
  for (size_t i = 0; i + 1 < chunk.size(); i += 2) {
    // Low byte first, widened to int before negation: bytes 00 80 give -32768, whose magnitude
    // would not fit in int16_t.
    int v = static_cast<int16_t>(static_cast<uint16_t>(p[i] | (p[i + 1] << 8)));
    max = std::max(max, v < 0 ? -v : v);
  }
  bool report = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    peak_ = std::max(peak_, max);
    auto now = std::chrono::steady_clock::now();
    if (reporting_.load() && now - last_ > std::chrono::milliseconds(40)) {
      last_ = now;
      report = true;
    }
    buf_.append(chunk);
  }
  written_.notify_all();
  // The overlay takes its own lock; never hold ours across it.
  if (report && overlay_) overlay_->update(job_, "listening", std::min(1.0, max / 9500.0));
}

void RecordingBuffer::readFrom(int fd) {
  char buf[4096];
  for (;;) {
    // The cap shortens the last read: after 976 full blocks (3,997,696 bytes), room is 2,304.
    size_t room = kMaxRecordingBytes - std::min(kMaxRecordingBytes, size());
    if (room == 0) return;
    ssize_t n = ::read(fd, buf, std::min(room, sizeof buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    write(std::string_view(buf, static_cast<size_t>(n)));
  }
}

std::string RecordingBuffer::contents() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buf_;
}

std::string RecordingBuffer::take() {
  std::lock_guard<std::mutex> lock(mu_);
  taken_ += buf_.size();
  return std::move(buf_);
}

size_t RecordingBuffer::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return taken_ + buf_.size();
}

int RecordingBuffer::peak() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_;
}

bool RecordingBuffer::waitForFirstBytes(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Testing taken_ too keeps the answer true after take().
  return written_.wait_until(lock, deadline, [&] { return !buf_.empty() || taken_ > 0; });
}

}  // namespace voxlet
