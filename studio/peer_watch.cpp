/*
 * A thread sleeps in poll on the client's socket and an eventfd: an event on the socket cancels
 * the context, and a write to the eventfd from the destructor ends the thread.
 */
#include "studio/peer_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace voxlet {

PeerWatch::PeerWatch(int sock, Ctx ctx) : wake_(::eventfd(0, EFD_CLOEXEC)), ctx_(std::move(ctx)) {
  if (wake_ < 0) return;
  try {
    task_ = std::thread([this, sock] {
      pollfd fds[2] = {{sock, POLLRDHUP, 0}, {wake_, POLLIN, 0}};
      for (;;) {
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r > 0 && fds[0].revents != 0) ctx_->cancel();
        return;
      }
    });
  } catch (const std::system_error&) {
    // Without a watcher the request runs to its own deadlines.
  }
}

PeerWatch::~PeerWatch() {
  if (task_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // Joined before the eventfd is closed, since the thread may still be polling it.
    task_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  ctx_->cancel();
}

}  // namespace voxlet
