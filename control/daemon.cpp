#include "control/daemon.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/wall_clock.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/secret.h"
#include "base/task.h"
#include "base/unix_socket.h"
#include "base/text.h"
#include "cloud/cloud.h"
#include "cloud/network.h"
#include "control/events.h"
#include "control/intake.h"
#include "control/kept_clip.h"
#include "control/kept_text.h"
#include "control/unreachable.h"
#include "overlay/overlay.h"
#include "recognition/localpack.h"
#include "session/probe.h"
#include "session/session.h"
#include "session/typing.h"
#include "session/window.h"

namespace voxlet {

namespace {

using namespace std::chrono_literals;

// A command is carried out only while its client may still be waiting: the
// client gives up 6 s after connecting, and the connection may have sat in
// the backlog before it was accepted.
constexpr auto kClientPatience = 5s;
// How long a capture client has to take its transcript.
constexpr auto kCaptureWriteDeadline = 1s;
const char* kKeyPrefix = "gsk_";
const char* kRecordingFailed = "Recording failed";
const char* kPasteFailed = "Typing paused. Check destination before retrying";
const char* kClipboardFailed = "Clipboard unavailable. Retry with voxlet copy or paste within 60 seconds";
const char* kClipKept = "Dictation kept. Use voxlet retry (Super+Ctrl+R) within 10 minutes";
const char* kNoClip = "No dictation to retry";

}  // namespace

DaemonTimings parseTimings(const char* text) {
  DaemonTimings t;
  if (!text) return t;
  std::string s = text;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t comma = s.find(',', pos);
    std::string item = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t eq = item.find('=');
    if (eq != std::string::npos) {
      char* end = nullptr;
      errno = 0;
      long long ms = std::strtoll(item.c_str() + eq + 1, &end, 10);
      if (end && *end == '\0' && errno == 0 && ms > 0) {
        std::string name = item.substr(0, eq);
        // Only ever shorter than the shipped durations: the variable must
        // not lift the two-minute cap or keep text pending for longer.
        auto shorter = [ms](std::chrono::milliseconds& field) {
          field = std::min(field, std::chrono::milliseconds(ms));
        };
        if (name == "pending") shorter(t.pending);
        if (name == "read") shorter(t.readWord);
        if (name == "warm") shorter(t.warmAfter);
        if (name == "limit") shorter(t.recordingLimit);
        if (name == "kept") shorter(t.keptClip);
        if (name == "cloud") shorter(t.cloud);
        // The focus query and the field probe may need longer on a loaded
        // test machine; bounded, so the variable cannot stall a delivery.
        auto query = std::min(std::chrono::milliseconds(ms), std::chrono::milliseconds(5000));
        if (name == "probe") setProbeDeadline(query);
        if (name == "compositor") setCompositorDeadline(query);
      }
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return t;
}

namespace {

// The key from the environment or the keyring (obtainKey), held to the
// daemon's rules: a keyring that cannot be read, or a key of the wrong form,
// ends the start unless local recognition can stand in.
Result<Secret> daemonKey() {
  Result<Secret> key = obtainKey();
  if (key.err && !canUseLocal()) return {Secret(), Error::make("unlock your Groq dictation keyring entry")};
  if (key.value.view().rfind(kKeyPrefix, 0) != 0 && !canUseLocal())
    return {Secret(), Error::make("invalid Groq key")};
  return {std::move(key.value), Error()};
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
  writeWithin(fd, state + "\n", SteadyClock::now() + 1s);
}

class Daemon {
 public:
  Daemon(Groq groq, DaemonTimings timings, std::shared_ptr<Overlay> overlay, std::string keptPath,
         std::string clipPath)
      : groq_(std::move(groq)), timings_(timings), overlay_(std::move(overlay)),
        events_(std::make_shared<DaemonEvents>()), keptPath_(std::move(keptPath)),
        clip_(std::move(clipPath), timings.keptClip) {}

  std::shared_ptr<DaemonEvents> events() const { return events_; }
  // Makes text kept by the daemon before this one pending again, for what
  // is left of its time. Before the loop starts.
  void restore(KeptText kept);
  // Takes over the clip a daemon before this one kept. Before the loop
  // starts.
  void restoreClip() { clip_.restore(); }
  [[noreturn]] void loop();

 private:
  void handle(Command command);
  void take(SessionResult result);
  void startSession(const std::string& word, Fd* captureConn);
  // A task that could not start ends at once as if it had posted `message`
  // with `text` undelivered.
  void failedToStart(const std::shared_ptr<Session>& s, std::string text, const char* message);
  void startDelivery(const std::string& word);
  void startRetry();
  void cancelSession();
  // Wakes anything blocked on the capture client's connection and lets go
  // of it; the descriptor closes when its last owner lets go.
  void closeCaptureClient();
  void dropPending();
  // Keeps the pending text on disk (when history is on) for a daemon that
  // starts after this one.
  void keepPending();
  const char* stateName() const { return state_; }
  // Posts a task's result on the event queue.
  PostResult postResult() const {
    return [events = events_](SessionResult result) { events->post(std::move(result)); };
  }

  Groq groq_;
  DaemonTimings timings_;
  std::shared_ptr<Overlay> overlay_;
  std::shared_ptr<DaemonEvents> events_;
  const std::string keptPath_;

  // Owned by the main loop alone.
  const char* state_ = "idle";
  std::shared_ptr<Session> current_;
  // The current session's `editor`: the connection of the client that asked
  // for its capture, or null. Shared, so that shutting it down here never races the
  // session's write or the watcher's read.
  std::shared_ptr<Fd> editor_;
  std::string pending_;
  std::optional<SteadyClock::time_point> pendingUntil_;
  std::optional<SteadyClock::time_point> previousStart_;
  ClipKeeper clip_;        // the dictation kept for a retry
  bool retrying_ = false;  // the current task is a retry of that clip
};

void Daemon::loop() {
  for (;;) {
    auto deadline = std::min(pendingUntil_.value_or(SteadyClock::time_point::max()),
                             clip_.until().value_or(SteadyClock::time_point::max()));
    auto event = events_->next(deadline);
    if (!event) {
      auto now = SteadyClock::now();
      if (pendingUntil_ && now >= *pendingUntil_) {
        overlay_->clearPending();
        dropPending();
      }
      clip_.expire(now);
      continue;
    }
    if (auto* command = std::get_if<Command>(&*event))
      handle(std::move(*command));
    else
      take(std::move(std::get<SessionResult>(*event)));
  }
}

void Daemon::take(SessionResult result) {
  if (!current_ || result.job != current_) return;  // cancelled or superseded
  closeCaptureClient();
  current_->cancel();
  pending_ = std::move(result.text);
  if (pending_.empty()) {
    dropPending();
  } else {
    pendingUntil_ = SteadyClock::now() + timings_.pending;
    keepPending();
  }
  overlay_->end(result.message, !pending_.empty());
  // A dictation whose recognition may pass another time leaves its clip, in
  // place of any kept before; a retry that got past recognition is done
  // with its clip.
  if (result.kept) {
    clip_.keep(std::move(result.kept));
    notify(kClipKept);
  } else if (retrying_) {
    clip_.drop();
  }
  retrying_ = false;
  current_.reset();
  state_ = "idle";
}

void Daemon::dropPending() {
  pending_.clear();
  pendingUntil_.reset();
  forgetText(keptPath_);
}

void Daemon::keepPending() {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*pendingUntil_ - SteadyClock::now());
  // Without the file the text is still pending here, only not after a
  // restart; there is no one to tell.
  (void)keepText(keptPath_, pending_, unixMillis() + left.count());
}

void Daemon::restore(KeptText kept) {
  int64_t left = kept.untilMillis - unixMillis();
  if (left <= 0) return;
  // A moment further off than a fresh pending time (a clock set back) is
  // cut to that time.
  pending_ = std::move(kept.text);
  pendingUntil_ = SteadyClock::now() + std::min(std::chrono::milliseconds(left), timings_.pending);
  keepPending();
  overlay_->markPending();
}

void Daemon::cancelSession() {
  overlay_->clearPending();
  if (current_) {
    closeCaptureClient();
    current_->cancel();
    overlay_->end("Cancelled", false);
  } else {
    clip_.drop();  // idle: throws away what is kept
  }
  dropPending();
  retrying_ = false;
  current_.reset();
  state_ = "idle";
}

void Daemon::closeCaptureClient() {
  if (editor_) ::shutdown(editor_->get(), SHUT_RDWR);
  editor_.reset();
}

void Daemon::failedToStart(const std::shared_ptr<Session>& s, std::string text, const char* message) {
  take(SessionResult{s, std::move(text), message});
}

void Daemon::startSession(const std::string& word, Fd* captureConn) {
  auto s = std::make_shared<Session>();
  dropPending();
  state_ = "listening";
  auto now = SteadyClock::now();
  bool warmUp = !previousStart_ || now - *previousStart_ > timings_.warmAfter;
  previousStart_ = now;
  overlay_->start(s.get());
  current_ = s;
  CaptureOutput capture;
  if (captureConn) {
    editor_ = std::make_shared<Fd>(std::move(*captureConn));
    capture = [conn = editor_](const std::string& text) {
      return !writeWithin(conn->get(), text, SteadyClock::now() + kCaptureWriteDeadline);
    };
    // Any byte from the capture client, or its going away, cancels.
    bool watching = startDetached([conn = editor_, ctx = s->ctx] {
      char b;
      ssize_t n;
      do {
        n = ::recv(conn->get(), &b, 1, 0);
      } while (n < 0 && errno == EINTR);
      ctx->cancel();
    });
    if (!watching) return failedToStart(s, "", kRecordingFailed);
  }
  bool clipboard = word == "clipboard";
  SessionTimings st;
  st.recordingLimit = timings_.recordingLimit;
  // The cloud client keeps what it has ready (the network helper) until the
  // session ends, however long the recording.
  if (!startDetached([s, g = groq_, post = postResult(), clipboard, capture = std::move(capture), overlay = overlay_, st,
                      hold = groq_.client->hold()] { runSession(s, g, post, clipboard, capture, overlay, st); }))
    return failedToStart(s, "", kRecordingFailed);
  // After the session, whose recorder is the first thing it starts. The
  // warm-up only saves time; without it the upload connects itself.
  if (warmUp) (void)startDetached([g = groq_, ctx = s->ctx] { warm(g, ctx); });
}

// The paste and copy task's delivery: `copy` to the clipboard, `paste` by
// typing into the window focused now.
SessionResult deliverNow(const Ctx& ctx, const std::string& word, const std::string& text) {
  SessionResult r;
  if (word == "copy") {
    CopyOutcome c = copyText(ctx, text);
    r.text = std::move(c.pending);
    r.message = std::move(c.message);
  } else {
    Window target = focus(ctx);
    r.text = insert(ctx, pasteText(text), target);
    r.message = r.text.empty() ? "Typed" : kPasteFailed;
  }
  return r;
}

void Daemon::startDelivery(const std::string& word) {
  overlay_->clearPending();
  auto s = std::make_shared<Session>();
  std::string text = std::move(pending_);
  dropPending();
  current_ = s;
  state_ = "processing";
  bool started = startDetached([s, text, word, events = events_] {
    SessionResult r = deliverNow(s->ctx, word, text);
    r.job = s;
    events->post(std::move(r));
  });
  // The text stays pending, for a fresh while, as after any failed delivery.
  if (!started) failedToStart(s, text, word == "copy" ? kClipboardFailed : kPasteFailed);
}

void Daemon::startRetry() {
  // As every task that delivers, it drops the pending text; the clip stays
  // kept until the retry's result tells what became of it.
  overlay_->clearPending();
  dropPending();
  auto s = std::make_shared<Session>();
  current_ = s;
  retrying_ = true;
  state_ = "processing";
  overlay_->start(s.get());
  if (!startDetached([s, g = groq_, post = postResult(), clip = clip_.clip(), overlay = overlay_,
                      hold = groq_.client->hold()] { runRetry(s, g, post, clip, overlay, deliverNow); }))
    take(SessionResult{s, "", kRecordingFailed, clip_.clip()});
}

void Daemon::handle(Command command) {
  // A client that gave up must not have its word carried out later: it was
  // told the daemon is unavailable.
  if (clientGone(command.conn.get()) || SteadyClock::now() - command.acceptedAt > kClientPatience) return;
  Fd conn = std::move(command.conn);
  std::string word = std::move(command.word);
  bool idle = !current_;
  if (word == "toggle") word = std::string(state_) == "listening" ? "stop" : "start";

  if (word == "start" || word == "clipboard") {
    if (idle) startSession(word, nullptr);
  } else if (word == "capture") {
    if (idle)
      startSession(word, &conn);
    else
      finishConnection(std::move(conn));  // refused: no state line
    return;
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
  } else if (word == "retry") {
    if (!clip_.clip())
      notify(kNoClip);
    else if (idle)
      startRetry();
  } else if (word == "status") {
  } else if (word == "watch") {
    overlay_->watch(std::move(conn));
    return;
  } else {
    return;  // the intake closes unknown words; nothing else arrives here
  }
  reply(conn.get(), state_);
  finishConnection(std::move(conn));
}

}  // namespace

Error serve(const std::string& socketPath) {
  ::signal(SIGPIPE, SIG_IGN);
  keepIdleMemorySmall();
  // The key lives in this process: no core dump and no same-user ptrace may
  // read it.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  DaemonTimings timings = parseTimings(std::getenv("VOXLET_TEST_TIMINGS"));
  raiseDescriptorLimit();

  // Another user must not be able to place the socket or the lock file.
  std::string runtimeDir = socketPath.substr(0, socketPath.find_last_of('/'));
  if (Error e = checkRuntimeDirectory(runtimeDir.empty() ? "/" : runtimeDir)) return e;

  // From here on, an error that ends the start is kept beside the socket,
  // where a client run from a key binding finds it and tells the user.
  auto failed = [&socketPath](Error e) {
    keepStartupError(socketPath, e);
    return e;
  };

  auto key = daemonKey();
  if (!key.ok()) return failed(key.err);
  // Requests go through a helper process that loads the HTTP libraries
  // (this same executable, whatever has become of its file since), so the
  // daemon gives them back between dictations. It stays up as long as
  // starts skip the warm-up, so that a start without one finds it ready.
  ProcessSpec helper({"voxlet", kNetworkHelperWord});
  helper.program = "/proc/self/exe";
  helper.inheritStderr = true;  // it says nothing unless something is wrong
  Groq groq{std::move(key.value), newHelperClient(std::move(helper), timings.cloud, timings.warmAfter),
            std::make_shared<CloudGate>()};
  key.value = Secret();

  std::string lockPath = socketPath + ".lock";
  Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return failed(Error::fromErrno("open " + lockPath, errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // The daemon that holds the lock serves: nothing to keep.
    if (errno == EWOULDBLOCK) return Error::make("already running");
    return failed(Error::fromErrno("lock " + lockPath, errno));
  }

  // Text the previous daemon left pending; only the holder of the lock
  // takes it.
  std::string keptPath = socketPath + ".pending";
  std::optional<KeptText> kept = takeText(keptPath);

  auto listener = listenPrivate(socketPath, kControlBacklog);
  if (!listener.ok()) return failed(listener.err);
  forgetStartupError(socketPath);

  OverlayTimings overlayTimings;
  auto overlay = std::make_shared<Overlay>(overlayTimings);
  overlay->launch(socketPath + ".hud");

  auto daemon = std::make_shared<Daemon>(std::move(groq), timings, overlay, keptPath, socketPath + ".clip");
  if (kept) daemon->restore(std::move(*kept));
  daemon->restoreClip();
  IntakeLimits limits;
  limits.readWord = timings.readWord;
  auto intake = std::make_shared<Fd>(std::move(listener.value));
  if (!startDetached([intake, events = daemon->events(), limits] {
        runIntake(std::move(*intake), events, limits);
      }))
    return failed(Error::make("cannot start the intake task"));

  daemon->loop();
}

}  // namespace voxlet
