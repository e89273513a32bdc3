// The bounds the Studio's HTTP server holds every client to: how long a
// request head, a body and a reply may take, how large a head may be, and
// how many connections and worker threads it keeps. The defaults are the
// Studio's; tests and benchmarks give smaller ones.
#pragma once

#include <chrono>
#include <cstddef>

namespace voxlet {

struct HttpLimits {
  // A request head must be complete this long after the connection was
  // accepted or the previous reply was written.
  std::chrono::milliseconds head{5000};
  size_t headBytes = 32 * 1024;
  // The longest wait for any part of a body.
  std::chrono::milliseconds read{30000};
  // The longest a whole reply may take to write.
  std::chrono::milliseconds write{145000};
  // After a reply, the longest time spent throwing away an unread body so
  // the client reads the reply instead of a reset.
  std::chrono::milliseconds linger{1000};
  size_t connections = 512;
  size_t workers = 64;
  // A worker with nothing to do for this long ends.
  std::chrono::milliseconds workerIdle{5000};
};

}  // namespace voxlet
