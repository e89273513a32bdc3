#include "base/fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>

namespace voxlet {

Error makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::fromErrno("pipe", errno);
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return Error();
}

// Hot: on the path of every client command; see voxlet::run.
[[gnu::hot]] Error writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  struct stat st;
  bool socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  while (size > 0) {
    ssize_t n = socket ? ::send(fd, p, size, MSG_NOSIGNAL) : ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write", errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return Error();
}

Error writeWithin(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  // A socket is written before any wait: it nearly always has room, and a
  // line then costs one system call. A pipe is waited on first, since a
  // write to a blocking pipe without room would block past the deadline.
  bool socket = true;  // until send says otherwise
  while (!data.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::make("write: i/o timeout");
    if (socket) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return Error::fromErrno("write", errno);
      }
    }
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("poll", errno);
    }
    if (r == 0) return Error::make("write: i/o timeout");
    if (p.revents & (POLLERR | POLLNVAL)) return Error::make("write: connection closed");
    if (socket) continue;  // room now: the send above goes on
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error::fromErrno("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace voxlet
