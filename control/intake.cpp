/*
 * Serves the daemon's control socket: a single loop accepts connections, reads a command word from
 * a client and hands known words to the main loop. An epoll set watches the listener and the
 * clients that have not spoken yet, so a silent client does not hold up the others. A map owns the
 * waiting sockets by id, and a queue keeps the ids in accepting order, so that expiry and the cap
 * on waiting clients find the oldest first. Handing over blocks, so accepting and expiry rest
 * until the main loop has taken the command.
 */
#include "control/intake.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>

#include "base/unix_socket.h"
#include "base/text.h"
#include "control/events.h"

namespace voxlet {

namespace {

// What a client may still have queued behind its word and is read off
// before the close; a client that sends more than this is reset.
constexpr size_t kDrainLimit = 1 << 20;

// Tells a failure of one connection or a passing shortage from a failure of the listener itself;
// for the latter, acceptAll() gives up and the intake loop ends.
bool transientAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:  // a security module refused this one connection
      return true;
    default:
      return false;
  }
}

}  // namespace

// The cut comes before the trim: with a limit of 32 bytes, "status", 26 spaces and "ignored" give
// "status".
std::string commandWord(std::string_view firstRead) {
  return std::string(trimSpace(firstRead.substr(0, kMaxWordBytes)));
}

bool knownWord(std::string_view word) {
  for (const char* w :
       {"start", "stop", "toggle", "cancel", "paste", "clipboard", "copy", "retry", "status", "capture", "watch"})
    if (word == w) return true;
  return false;
}

void raiseDescriptorLimit() {
  rlimit lim{};
  // A process may raise its soft limit up to the hard one without privileges; if a call fails, the
  // old limit stays in force.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

Error checkRuntimeDirectory(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Error::fromErrno("runtime directory " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error::make("runtime directory " + dir + ": not a directory");
  if (st.st_uid != ::getuid()) return Error::make("runtime directory " + dir + ": owned by another user");
  // The sticky bit makes no difference here: mode 01777 is refused too.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return Error::make("runtime directory " + dir + ": writable by others");
  return Error();
}

// Asks for no events, because poll reports hang-ups and errors regardless; the zero timeout makes
// it return at once, and unread bytes alone do not count as gone.
bool clientGone(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// Closing a Unix stream socket with unread bytes gives the client a connection reset instead of a
// plain end of stream, so what has arrived is read off first. It never waits for more.
void finishConnection(Fd conn) {
  if (!conn.valid()) return;
  char buf[4096];
  size_t drained = 0;
  while (drained < kDrainLimit) {
    ssize_t n = ::recv(conn.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

namespace {

class Intake {
 public:
  Intake(Fd listener, std::shared_ptr<DaemonEvents> events, IntakeLimits limits)
      : listener_(std::move(listener)), events_(std::move(events)), limits_(limits) {}
  void run();

 private:
  struct Waiting {
    Fd conn;
    SteadyClock::time_point acceptedAt;
  };
  static constexpr uint64_t kListenerId = 0;

  // Accepts what the backlog holds; false when the listener is unusable.
  bool acceptAll();
  void readWord(uint64_t id);
  void drop(uint64_t id);
  void expire(SteadyClock::time_point now);
  void pauseAccepting(bool pause);
  int waitMs(SteadyClock::time_point now) const;

  Fd listener_;
  std::shared_ptr<DaemonEvents> events_;
  IntakeLimits limits_;
  Fd epoll_;
  // Ids are not reused as descriptors are, so an event still in the batch for a dropped client
  // finds no entry instead of hitting a newer client.
  uint64_t nextId_ = 1;
  std::unordered_map<uint64_t, Waiting> waiting_;
  std::deque<uint64_t> order_;  // ids in accepting order; some already gone
  std::optional<SteadyClock::time_point> pausedUntil_;
};

// The listener stays registered but with an empty mask. With EPOLLIN left on, a backlog that
// cannot be accepted would wake epoll_wait again at once.
void Intake::pauseAccepting(bool pause) {
  epoll_event ev{};
  ev.events = pause ? 0u : static_cast<uint32_t>(EPOLLIN);
  ev.data.u64 = kListenerId;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &ev);
}

// The listener must be non-blocking: the loop leaves on EAGAIN, where a blocking accept would hold
// up the waiting clients.
bool Intake::acceptAll() {
  for (;;) {
    int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (!transientAcceptError(errno)) return false;
      // Out of descriptors or memory: the connection stays in the backlog
      // until some are freed; try again shortly rather than spin.
      pausedUntil_ = SteadyClock::now() + limits_.acceptPause;
      pauseAccepting(true);
      return true;
    }
    Fd conn(c);
    if (!samePeerUser(conn.get())) continue;  // closed at once, unanswered
    // Makes room before adding. Dropping an id whose client has already gone only shortens the
    // queue, so the loop goes on until a live client leaves.
    while (waiting_.size() >= limits_.maxWaiting && !order_.empty()) {
      drop(order_.front());  // the longest-waiting one is nearest its end anyway
    }
    uint64_t id = nextId_++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, conn.get(), &ev) != 0) continue;
    waiting_.emplace(id, Waiting{std::move(conn), SteadyClock::now()});
    order_.push_back(id);
  }
}

// Erasing the entry closes the socket. An id that is not at the front stays in order_ and is
// skipped later.
void Intake::drop(uint64_t id) {
  auto it = waiting_.find(id);
  if (it != waiting_.end()) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.conn.get(), nullptr);
    waiting_.erase(it);
  }
  if (!order_.empty() && order_.front() == id) order_.pop_front();
}

void Intake::readWord(uint64_t id) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  char buf[kMaxWordBytes];
  ssize_t n;
  do {
    n = ::recv(it->second.conn.get(), buf, sizeof buf, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // Nothing to read after all: the client keeps its place and its original deadline.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  // From here the client is out of the map, so each later return closes its socket unless it was
  // handed over. Its id stays in order_ until expire() or drop() removes it.
  Waiting w = std::move(it->second);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, w.conn.get(), nullptr);
  waiting_.erase(it);
  if (n <= 0) return;  // an empty read or a failure: closed without a reply
  std::string word = commandWord(std::string_view(buf, static_cast<size_t>(n)));
  if (!knownWord(word)) {
    finishConnection(std::move(w.conn));
    return;
  }
  // The main loop reads and writes its connections blocking, with its own
  // deadlines.
  int flags = ::fcntl(w.conn.get(), F_GETFL);
  if (flags >= 0) ::fcntl(w.conn.get(), F_SETFL, flags & ~O_NONBLOCK);
  events_->handOver(Command{std::move(w.conn), std::move(word), w.acceptedAt});
}

void Intake::expire(SteadyClock::time_point now) {
  while (!order_.empty()) {
    auto it = waiting_.find(order_.front());
    if (it == waiting_.end()) {
      order_.pop_front();
      continue;
    }
    // All clients get the same time, so accepting order is also deadline order and the first one
    // still in time ends the walk.
    if (now - it->second.acceptedAt < limits_.readWord) break;
    drop(order_.front());
  }
  if (pausedUntil_ && now >= *pausedUntil_) {
    pausedUntil_.reset();
    pauseAccepting(false);
  }
}

// Finds the nearer of two deadlines, the end of an accepting pause and that of the oldest live
// client; with neither, -1 lets epoll_wait sleep until an event.
int Intake::waitMs(SteadyClock::time_point now) const {
  std::optional<SteadyClock::time_point> next = pausedUntil_;
  for (uint64_t id : order_) {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) continue;
    auto at = it->second.acceptedAt + limits_.readWord;
    if (!next || at < *next) next = at;
    break;
  }
  if (!next) return -1;
  // The cast drops fractions, so one is added: 2.7 ms left gives 3, not 2, which would wake the
  // loop too early. A deadline 5 ms past gives -4, returned as 0.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1;
  return ms < 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 60000));
}

void Intake::run() {
  epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenerId;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &ev) != 0) return;
  epoll_event ready[64];
  for (;;) {
    int n = ::epoll_wait(epoll_.get(), ready, 64, waitMs(SteadyClock::now()));
    // After a signal n is -1, so the batch is skipped and expiry still runs.
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      if (ready[i].data.u64 == kListenerId) {
        if (!acceptAll()) return;
      } else {
        readWord(ready[i].data.u64);
      }
    }
    // Runs after the reads, so a word reported in this batch is read before its client's time is
    // checked.
    expire(SteadyClock::now());
  }
}

}  // namespace

// Blocks the calling thread and returns only when epoll or the listener fails.
void runIntake(Fd listener, std::shared_ptr<DaemonEvents> events, IntakeLimits limits) {
  Intake(std::move(listener), std::move(events), limits).run();
}

}  // namespace voxlet
