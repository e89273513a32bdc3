#include "overlay/overlay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>

#include "base/paths.h"
#include "base/process.h"
#include "store/settings.h"

extern char** environ;

namespace voxlet {

namespace {

using std::chrono::milliseconds;

// Writes `s` as a JSON string. The overlay's values are plain ASCII words,
// but a stray quote or control character must still not break the line.
void appendQuoted(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Milliseconds left until `deadline`, rounded up so that a poll never
// returns before it; 0 once it has passed.
int millisLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Sends all of `data` before `limit` has passed. False when the peer is gone
// or does not take the bytes in time; what was sent by then stays sent.
bool sendWithin(int fd, const std::string& data, milliseconds limit) {
  auto deadline = Clock::now() + limit;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    int left = millisLeft(deadline);
    if (left == 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, left);
    if (r == 0) return false;
    if (r < 0 && errno != EINTR) return false;
  }
  return true;
}

// The final stage that `end` shows for a session's message.
std::string finalStage(const std::string& message) {
  if (message == "Typed" || message == "Typed with basic cleanup") return "done";
  if (message == "Copied to clipboard") return "copied";
  if (message == "Captured" || message == "Cancelled") return "idle";
  return "error";
}

bool noHud() {
  const char* v = std::getenv("VOXLET_NO_HUD");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// A stream listener at `path`, replacing whatever file was there; invalid on
// failure. Only this user may connect.
Fd listenAt(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return Fd();
  std::memcpy(addr.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fd();
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), 4) != 0) return Fd();
  return fd;
}

// A process of another user may reach the socket only through a careless
// runtime directory; it never stands in for our overlay program.
bool peerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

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
  // NaN and values out of range would not print as a level from 0 to 1.
  if (!(level > 0)) level = 0;
  if (level > 1) level = 1;
  char levelText[16];
  std::snprintf(levelText, sizeof levelText, "%.3f", level);
  std::string out = "{\"stage\":";
  appendQuoted(out, stage);
  out += ",\"level\":";
  out += levelText;
  out += ",\"target\":";
  appendQuoted(out, target_);
  out += ",\"engine\":";
  appendQuoted(out, engine_);
  out += ",\"ms\":";
  out += std::to_string(latency_);
  out += ",\"pending\":";
  out += pending_ ? "true" : "false";
  out += "}\n";
  return out;
}

bool Overlay::writeLocked(const std::string& stage, double level) {
  stage_ = stage.empty() ? "idle" : stage;
  std::string text = lineLocked(stage_, level);
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    if (sendWithin((*it)->fd.get(), text, timings_.writeDeadline)) {
      ++it;
      continue;
    }
    // The reader task sees its read end and closes the connection.
    ::shutdown((*it)->fd.get(), SHUT_RDWR);
    it = watchers_.erase(it);
  }
  if (!conn_.valid()) return false;
  if (sendWithin(conn_.get(), text, timings_.writeDeadline)) return true;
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
    timerAt_ = Clock::now() + timings_.returnToIdle;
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
  if (!sendWithin(raw->fd.get(), lineLocked(stage_.empty() ? "idle" : stage_, 0), timings_.writeDeadline)) {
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
    if (Clock::now() < timerAt_) {
      timerCv_.wait_until(lock, timerAt_);
      continue;
    }
    timerArmed_ = false;
    if (owner_ == nullptr) writeLocked("idle", 0);
  }
}

void Overlay::launch(const std::string& socketPath) {
  if (noHud()) return;
  std::string page = uiPath("shell.qml");
  if (::access(page.c_str(), F_OK) != 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (launched_ || stopping_) return;
    launched_ = true;
  }
  Fd listener = listenAt(socketPath);
  if (!listener.valid()) return;

  // The environment is taken here, on the caller's thread, so the task never
  // reads it while someone else may change it.
  ProcessSpec cmd;
  cmd.argv = {"quickshell", "-p", page};
  std::vector<std::string> env;
  static constexpr char kHudVar[] = "VOXLET_HUD_SOCKET=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, kHudVar, sizeof kHudVar - 1) != 0) env.emplace_back(*e);
  env.push_back(kHudVar + socketPath);
  cmd.env = std::move(env);
  cmd.parentDeathSignal = true;

  try {
    launcher_ = std::thread([this, l = std::move(listener), s = std::move(cmd)]() mutable {
      runLaunch(std::move(l), std::move(s));
    });
  } catch (const std::system_error&) {
    // No overlay program: every outcome becomes a notification.
  }
}

void Overlay::runLaunch(Fd listener, ProcessSpec cmd) {
  while (!stop_->done()) {
    auto deadline = Clock::now() + timings_.acceptDeadline;
    auto started = Child::start(stop_, cmd, Child::Pipes{});
    if (!started.ok()) return;
    std::unique_ptr<Child> program = std::move(started.value);

    Fd conn = acceptBefore(listener.get(), deadline);
    if (!conn.valid()) {
      // Not connected in time: it is not started again while we run.
      program->kill();
      program->wait();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      conn_ = std::move(conn);
      writeLocked(stage_, 0);
    }
    program->wait();  // the destructor ends this by killing the program
    {
      std::lock_guard<std::mutex> lock(mu_);
      conn_.reset();
    }
    program.reset();
    if (stop_->waitFor(timings_.restartPause)) return;
  }
}

Fd Overlay::acceptBefore(int listener, Clock::time_point deadline) {
  for (;;) {
    int left = millisLeft(deadline);
    if (left == 0) return Fd();
    pollfd fds[2] = {{listener, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, left);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fd();
    }
    if (fds[1].revents != 0) return Fd();  // stopping
    if (fds[0].revents == 0) continue;
    if ((fds[0].revents & POLLIN) == 0) return Fd();
    Fd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return Fd();
    }
    if (peerIsUs(conn.get())) return conn;
  }
}

// --- Notifications and sound cues -------------------------------------------

namespace {

constexpr auto kFeedbackLimit = std::chrono::seconds(1);

// Trivially destructible, so a task that ends while the process exits never
// touches a destroyed object through it.
std::atomic<int> gFeedbackTasks{0};

// Runs `argv` on a detached task, killed after kFeedbackLimit. The task owns
// everything it uses (its arguments and its context), so it can outlive any
// caller.
void runFeedback(std::vector<std::string> argv) {
  Ctx ctx = Context::withTimeout(Context::background(), kFeedbackLimit);
  gFeedbackTasks.fetch_add(1);
  try {
    std::thread([argv = std::move(argv), ctx]() mutable {
      {
        Ctx own = std::move(ctx);
        ProcessSpec cmd(std::move(argv));
        cmd.parentDeathSignal = true;  // this thread lives until the program is reaped
        (void)runProcess(own, cmd);
        own->cancel();
      }
      gFeedbackTasks.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    ctx->cancel();
    gFeedbackTasks.fetch_sub(1);
  }
}

}  // namespace

bool chime(const std::string& cue) {
  if (noHud()) return false;
  if (setting("chime") == "off") return false;
  runFeedback({"pw-play", uiPath(cue + ".wav")});
  return true;
}

namespace {

constexpr size_t kMaxQueuedNotifications = 8;

// Notifications go out one at a time, in the order they were asked for, from
// a single task: one task per notification let a later one overtake an
// earlier one ("Listening" after "Recording failed"). Never destroyed, so the
// task may run while the process exits.
struct NotificationQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> texts;  // guarded by mu
  bool running = false;           // guarded by mu: the task exists

  void run() {
    for (;;) {
      std::string text;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return !texts.empty(); });
        text = std::move(texts.front());
        texts.pop_front();
      }
      Ctx ctx = Context::withTimeout(Context::background(), kFeedbackLimit);
      ProcessSpec cmd({"notify-send", "-t", "1700", "-h", "string:x-canonical-private-synchronous:voxlet",
                       "Mossvale XP", std::move(text)});
      cmd.parentDeathSignal = true;  // this task lives until the program is reaped
      (void)runProcess(ctx, cmd);
      ctx->cancel();
      gFeedbackTasks.fetch_sub(1);
    }
  }
};

NotificationQueue& notificationQueue() {
  static NotificationQueue* queue = new NotificationQueue;
  return *queue;
}

}  // namespace

void notify(const std::string& text) {
  NotificationQueue& q = notificationQueue();
  std::lock_guard<std::mutex> lock(q.mu);
  if (!q.running) {
    try {
      std::thread([&q] { q.run(); }).detach();
      q.running = true;
    } catch (const std::system_error&) {
      return;  // no task: the notification is dropped, as a failed one would be
    }
  }
  // A desktop that cannot keep up loses the oldest, never the latest outcome.
  if (q.texts.size() >= kMaxQueuedNotifications) {
    q.texts.pop_front();
    gFeedbackTasks.fetch_sub(1);
  }
  q.texts.push_back(text);
  gFeedbackTasks.fetch_add(1);
  q.cv.notify_one();
}

int feedbackTasksRunning() { return gFeedbackTasks.load(); }

}  // namespace voxlet
