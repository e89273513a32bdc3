// An owned file descriptor, closed on destruction.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace voxlet {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe.
Error makePipe(Fd& readEnd, Fd& writeEnd);

// Writes all of `data`, retrying on EINTR and short writes. Never raises
// SIGPIPE on sockets.
Error writeAll(int fd, const void* data, size_t size);

// Writes all of `data` to a socket or pipe before `deadline`; an error when
// the peer is gone or too slow. The descriptor's blocking mode is kept.
Error writeWithin(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline);

}  // namespace voxlet
