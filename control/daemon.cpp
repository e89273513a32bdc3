#include "control/daemon.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/fd.h"
#include "base/process.h"
#include "base/text.h"
#include "overlay/overlay.h"
#include "recognition/cloud.h"
#include "recognition/localpack.h"
#include "session/probe.h"
#include "session/session.h"
#include "session/typing.h"
#include "session/window.h"

namespace voxlet {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxWordBytes = 32;
constexpr auto kCloudTimeout = 15s;
const char* kKeyPrefix = "gsk_";

// Tests change the daemon's timers with VOXLET_TEST_TIMINGS="pending=MS,
// read=MS,warm=MS,limit=MS,probe=MS,compositor=MS"; any other value is ignored.
DaemonTimings timingsFromEnvironment() {
  DaemonTimings t;
  const char* cmd = std::getenv("VOXLET_TEST_TIMINGS");
  if (!cmd) return t;
  std::string s = cmd;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t comma = s.find(',', pos);
    std::string item = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t eq = item.find('=');
    if (eq != std::string::npos) {
      char* end = nullptr;
      long ms = std::strtol(item.c_str() + eq + 1, &end, 10);
      if (end && *end == '\0' && ms > 0) {
        std::string name = item.substr(0, eq);
        auto d = std::chrono::milliseconds(ms);
        if (name == "pending") t.pending = d;
        if (name == "read") t.readWord = d;
        if (name == "warm") t.warmAfter = d;
        if (name == "limit") t.recordingLimit = d;
        if (name == "probe") setProbeDeadline(d);
        if (name == "compositor") setCompositorDeadline(d);
      }
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return t;
}

// Takes the key from GROQ_API_KEY (removing it from the environment, so no
// child inherits it) or the desktop keyring.
Result<std::string> obtainKey() {
  char* env = std::getenv("GROQ_API_KEY");
  std::string key = env ? env : "";
  // Wipe the value where it stands too: /proc/PID/environ shows the
  // environment the process was started with, whatever unsetenv does.
  if (env) std::memset(env, 0, key.size());
  ::unsetenv("GROQ_API_KEY");
  if (key.empty()) {
    ProcessResult looked = runProcess(Context::background(),
                                      {{"secret-tool", "lookup", "application", "groq-dictation", "provider", "groq"}});
    if (looked.err && !canUseLocal()) return {"", Error::make("unlock your Groq dictation keyring entry")};
    key = std::string(trimSpace(looked.output));
  }
  if (key.rfind(kKeyPrefix, 0) != 0 && !canUseLocal()) return {"", Error::make("invalid Groq key")};
  return {std::move(key), Error()};
}

Result<Fd> listenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return {Fd(), Error::make("listen unix " + path + ": path too long")};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {Fd(), Error::fromErrno("socket", errno)};
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return {Fd(), Error::fromErrno("listen unix " + path, errno)};
  if (::listen(fd.get(), 128) != 0) return {Fd(), Error::fromErrno("listen unix " + path, errno)};
  return {std::move(fd), Error()};
}

// Reads one command word: a single read of at most 32 bytes within the
// deadline, trimmed. Empty when nothing usable arrived.
std::string readWord(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return "";
  char buf[kMaxWordBytes];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return "";
  return std::string(trimSpace(std::string_view(buf, static_cast<size_t>(n))));
}

// The daemon idles most of the day between dictations whose clips take
// megabytes. By default each thread that allocates gets a malloc arena of
// its own, and freed clip buffers stay resident in them; one arena and fixed
// thresholds give large blocks back to the system when they are freed.
void keepIdleMemorySmall() {
  constexpr int kLarge = 128 * 1024;
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, kLarge);
  ::mallopt(M_TRIM_THRESHOLD, kLarge);
}

// The pending text as a paste types it: cleaned, but a text that began with
// white space (the rest of a typing that paused between two words) keeps one
// space in front, so that it still joins what was typed before.
std::string pasteText(const std::string& pending) { return clean("x" + pending).substr(1); }

void reply(int fd, const std::string& state) {
  writeWithin(fd, state + "\n", Clock::now() + 1s);
}

class Daemon {
 public:
  Daemon(Groq groq, DaemonTimings timings, std::shared_ptr<Overlay> overlay)
      : groq_(std::move(groq)), timings_(timings), overlay_(std::move(overlay)),
        events_(std::make_shared<DaemonEvents>()) {}

  std::shared_ptr<DaemonEvents> events() const { return events_; }
  [[noreturn]] void loop();

 private:
  void handle(Fd conn);
  void take(SessionResult result);
  void startSession(const std::string& word, Fd* captureConn);
  void startDelivery(const std::string& word);
  void cancelSession();
  void dropPending();
  const char* stateName() const { return state_; }

  Groq groq_;
  DaemonTimings timings_;
  std::shared_ptr<Overlay> overlay_;
  std::shared_ptr<DaemonEvents> events_;

  // Owned by the main loop alone.
  const char* state_ = "idle";
  std::shared_ptr<Session> current_;
  std::string pending_;
  std::optional<Clock::time_point> pendingUntil_;
  std::optional<Clock::time_point> previousStart_;
};

void Daemon::loop() {
  for (;;) {
    auto deadline = pendingUntil_ ? *pendingUntil_ : Clock::time_point::max();
    auto event = events_->next(deadline);
    if (!event) {
      if (pendingUntil_ && Clock::now() >= *pendingUntil_) {
        overlay_->clearPending();
        pendingUntil_.reset();
        pending_.clear();
      }
      continue;
    }
    if (auto* conn = std::get_if<Fd>(&*event))
      handle(std::move(*conn));
    else
      take(std::move(std::get<SessionResult>(*event)));
  }
}

void Daemon::take(SessionResult result) {
  if (!current_ || result.job != current_) return;  // cancelled or superseded
  current_->closeEditor();
  current_->cancel();
  pending_ = std::move(result.text);
  if (!pending_.empty()) pendingUntil_ = Clock::now() + timings_.pending;
  overlay_->end(result.message, !pending_.empty());
  current_.reset();
  state_ = "idle";
}

void Daemon::dropPending() {
  pending_.clear();
  pendingUntil_.reset();
}

void Daemon::cancelSession() {
  overlay_->clearPending();
  if (current_) {
    current_->closeEditor();
    current_->cancel();
    overlay_->end("Cancelled", false);
  }
  dropPending();
  current_.reset();
  state_ = "idle";
}

void Daemon::startSession(const std::string& word, Fd* captureConn) {
  auto s = std::make_shared<Session>();
  dropPending();
  state_ = "listening";
  auto now = Clock::now();
  if (!previousStart_ || now - *previousStart_ > timings_.warmAfter) {
    std::thread([g = groq_, ctx = s->ctx] { warm(g, ctx); }).detach();
  }
  previousStart_ = now;
  overlay_->start(s.get());
  if (captureConn) {
    s->editor = std::make_shared<Fd>(std::move(*captureConn));
    // Any byte from the capture client, or its going away, cancels.
    std::thread([editor = s->editor, ctx = s->ctx] {
      char b;
      ssize_t n;
      do {
        n = ::recv(editor->get(), &b, 1, 0);
      } while (n < 0 && errno == EINTR);
      ctx->cancel();
    }).detach();
  }
  current_ = s;
  bool clipboard = word == "clipboard";
  SessionTimings st;
  st.recordingLimit = timings_.recordingLimit;
  std::thread(runSession, s, groq_, events_, clipboard, overlay_, st).detach();
}

void Daemon::startDelivery(const std::string& word) {
  overlay_->clearPending();
  auto s = std::make_shared<Session>();
  std::string text = std::move(pending_);
  dropPending();
  current_ = s;
  state_ = "processing";
  std::thread([s, text, word, events = events_] {
    SessionResult r{s, "", ""};
    if (word == "copy") {
      CopyOutcome c = copyText(s->ctx, text);
      r.text = std::move(c.pending);
      r.message = std::move(c.message);
    } else {
      Window target = focus(s->ctx);
      r.text = insert(s->ctx, pasteText(text), target);
      r.message = r.text.empty() ? "Typed" : "Typing paused. Check destination before retrying";
    }
    events->post(std::move(r));
  }).detach();
}

void Daemon::handle(Fd conn) {
  std::string word = readWord(conn.get(), timings_.readWord);
  bool idle = !current_;
  if (word == "toggle") word = std::string(state_) == "listening" ? "stop" : "start";

  if (word == "start" || word == "clipboard") {
    if (idle) startSession(word, nullptr);
  } else if (word == "capture") {
    if (idle) startSession(word, &conn);
    return;  // no state line; a refused connection closes here
  } else if (word == "stop") {
    if (std::string(state_) == "listening") {
      current_->stop->cancel();
      state_ = "processing";
    }
  } else if (word == "cancel") {
    cancelSession();
  } else if (word == "paste") {
    if (idle && !pending_.empty()) startDelivery(word);
  } else if (word == "copy") {
    if (idle && !pending_.empty())
      startDelivery(word);
    else
      notify("No pending text to copy");
  } else if (word == "status") {
  } else if (word == "watch") {
    overlay_->watch(std::move(conn));
    return;
  } else {
    return;  // unknown: closed without a reply
  }
  reply(conn.get(), state_);
}

}  // namespace

Error serve(const std::string& socketPath) {
  ::signal(SIGPIPE, SIG_IGN);
  keepIdleMemorySmall();
  DaemonTimings timings = timingsFromEnvironment();

  auto key = obtainKey();
  if (!key.ok()) return key.err;
  Groq groq = newGroq(std::move(key.value), kCloudTimeout);

  std::string lockPath = socketPath + ".lock";
  Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return Error::fromErrno("open " + lockPath, errno);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Error::make("already running");
    return Error::fromErrno("lock " + lockPath, errno);
  }

  ::unlink(socketPath.c_str());
  auto listener = listenUnix(socketPath);
  if (!listener.ok()) return listener.err;

  OverlayTimings overlayTimings;
  auto overlay = std::make_shared<Overlay>(overlayTimings);
  overlay->launch(socketPath + ".hud");

  auto daemon = std::make_shared<Daemon>(std::move(groq), timings, overlay);
  std::thread([fd = listener.value.release(), events = daemon->events()] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the daemon goes on without taking commands
      }
      events->handOver(Fd(c));
    }
  }).detach();

  daemon->loop();
}

}  // namespace voxlet
