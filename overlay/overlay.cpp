// The overlay's state: the stage and fields of the status line, the
// program's connection, the `watch` clients and the return-to-idle timer.
#include "overlay/overlay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "overlay/feedback.h"
#include "overlay/status_line.h"

namespace voxlet {

Overlay::Overlay(OverlayTimings timings)
    : timings_(timings), stop_(Context::withCancel(Context::background())) {
  // Without the pipe the launch task still ends, at its accept deadline.
  (void)makePipe(wakeRead_, wakeWrite_);
  timer_ = std::thread([this] { runTimer(); });
}

Overlay::~Overlay() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    timerArmed_ = false;
    // Each reader closes its own connection once its read returns; shutting
    // the socket down makes that read return now.
    for (auto& w : readers_)
      if (!w->done) ::shutdown(w->fd.get(), SHUT_RDWR);
    watchers_.clear();
  }
  timerCv_.notify_all();
  stop_->cancel();  // kills the overlay program and ends the restart pause
  if (wakeWrite_.valid()) (void)!::write(wakeWrite_.get(), "x", 1);
  if (launcher_.joinable()) launcher_.join();
  if (timer_.joinable()) timer_.join();
  std::list<std::unique_ptr<Watcher>> readers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    readers.swap(readers_);  // no reader is added once stopping_ is set
  }
  for (auto& w : readers) w->reader.join();
}

std::string Overlay::line(const std::string& stage, double level) const {
  std::lock_guard<std::mutex> lock(mu_);
  return lineLocked(stage, level);
}

std::string Overlay::lineLocked(const std::string& stage, double level) const {
  return statusLine({stage, level, target_, engine_, latency_, pending_});
}

bool Overlay::sendLocked(int fd, const std::string& text) const {
  return writeWithin(fd, text, SteadyClock::now() + timings_.writeDeadline).ok();
}

bool Overlay::writeLocked(const std::string& stage, double level) {
  stage_ = stage.empty() ? "idle" : stage;
  std::string text = lineLocked(stage_, level);
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    if (sendLocked((*it)->fd.get(), text)) {
      ++it;
      continue;
    }
    // The reader task sees its read end and closes the connection.
    ::shutdown((*it)->fd.get(), SHUT_RDWR);
    it = watchers_.erase(it);
  }
  if (!conn_.valid()) return false;
  if (sendLocked(conn_.get(), text)) return true;
  conn_.reset();  // replaced only when the program runs again
  return false;
}

void Overlay::start(const Session* owner) {
  std::lock_guard<std::mutex> lock(mu_);
  timerArmed_ = false;
  target_.clear();
  owner_ = owner;
  engine_.clear();
  latency_ = 0;
  pending_ = false;
  writeLocked("starting", 0);
}

bool Overlay::update(const Session* who, const std::string& stage, double level) {
  std::lock_guard<std::mutex> lock(mu_);
  if (who == nullptr || who != owner_) return true;
  return writeLocked(stage, level);
}

void Overlay::setTarget(const Session* who, const std::string& route) {
  std::lock_guard<std::mutex> lock(mu_);
  if (who == nullptr || who != owner_) return;
  target_ = route;
}

void Overlay::recognized(const Session* who, const std::string& engine, int64_t latencyMs) {
  std::lock_guard<std::mutex> lock(mu_);
  if (who == nullptr || who != owner_) return;
  engine_ = engine;
  latency_ = latencyMs;
  writeLocked("finishing", 0);
}

void Overlay::clearPending() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pending_) return;
  pending_ = false;
  writeLocked("idle", 0);
}

void Overlay::markPending() {
  std::lock_guard<std::mutex> lock(mu_);
  pending_ = true;
  writeLocked("idle", 0);
}

void Overlay::end(const std::string& message, bool pending) {
  std::lock_guard<std::mutex> lock(mu_);
  target_.clear();
  owner_ = nullptr;
  pending_ = pending;
  std::string stage = finalStage(message);
  bool shown = writeLocked(stage, 0);
  if (!shown || (message != "Typed" && message != "Captured")) {
    std::string text = message;
    if (engine_ == "Fallback" && (stage == "done" || stage == "copied"))
      text += " \xC2\xB7 offline fallback";
    notify(text);
  }
  if (!stopping_) {
    timerArmed_ = true;
    timerAt_ = SteadyClock::now() + timings_.returnToIdle;
    timerCv_.notify_all();
  }
}

void Overlay::watch(Fd conn) {
  if (!conn.valid()) return;
  int fd = conn.get();
  // The daemon's time-outs for reading the command word no longer apply: the
  // reader waits without limit and writes carry their own deadline.
  timeval none{};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);

  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return;
  joinEndedReadersLocked();
  auto w = std::make_unique<Watcher>();
  w->fd = std::move(conn);
  Watcher* raw = w.get();
  try {
    // The reader blocks on mu_ until this call is done, so it always finds
    // its record in place.
    w->reader = std::thread([this, raw] { readWatcher(raw); });
  } catch (const std::system_error&) {
    return;  // the connection closes with the record
  }
  readers_.push_back(std::move(w));
  // Only the newcomer needs the current line: the others have it already,
  // and writing to all of them at every arrival makes a crowd of watchers
  // cost time that grows with the square of their number.
  if (!sendLocked(raw->fd.get(), lineLocked(stage_.empty() ? "idle" : stage_, 0))) {
    ::shutdown(raw->fd.get(), SHUT_RDWR);  // its reader ends and closes it
    return;
  }
  watchers_.push_back(raw);
}

void Overlay::readWatcher(Watcher* w) {
  char byte;
  ssize_t n;
  do {
    n = ::read(w->fd.get(), &byte, 1);
  } while (n < 0 && errno == EINTR);
  std::lock_guard<std::mutex> lock(mu_);
  std::erase(watchers_, w);
  w->fd.reset();
  w->done = true;
  timerCv_.notify_all();  // the timer task joins this reader
}

void Overlay::joinEndedReadersLocked() {
  // An ended thread keeps its stack until it is joined: a crowd of watchers
  // that left would hold megabytes until the next one came.
  for (auto it = readers_.begin(); it != readers_.end();) {
    if ((*it)->done) {
      (*it)->reader.join();
      it = readers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Overlay::runTimer() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    joinEndedReadersLocked();
    if (!timerArmed_) {
      timerCv_.wait(lock);
      continue;
    }
    if (SteadyClock::now() < timerAt_) {
      timerCv_.wait_until(lock, timerAt_);
      continue;
    }
    timerArmed_ = false;
    if (owner_ == nullptr) writeLocked("idle", 0);
  }
}

}  // namespace voxlet
