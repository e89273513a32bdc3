// One dictation (or delivery) task and the result it posts to the daemon.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/context.h"
#include "base/fd.h"
#include "cloud/cloud.h"

namespace voxlet {

class Overlay;

// A dictation session or a paste/copy task, identified by its address.
struct Session {
  Ctx ctx;   // every child process, network call and wait of the task is bound to it
  Ctx stop;  // one-shot: cancelling it ends the recording
  // The capture client's connection, or null. Shared, so that shutting it
  // down from the daemon never races a write from the session.
  std::shared_ptr<Fd> editor;

  Session();
  void cancel() { ctx->cancel(); }
  // Wakes anything blocked on the editor connection; the descriptor itself
  // closes when the last owner lets go.
  void closeEditor() const;
};

// A recording that could not be recognised (or whose recorder ended before
// the stop), with what its session knew, kept so that it can be tried again.
struct KeptClip {
  std::string pcm;          // as recorded
  std::string delivery;     // the word that began it: "start", "clipboard" or "capture"
  std::string route;        // the route name of its target
  std::string windowClass;  // its target's window class ("" without a window)
  std::string language;     // the "language" setting it was recorded under
};

// What a task posts, exactly once, when it ends.
struct SessionResult {
  std::shared_ptr<Session> job;
  std::string text;     // undelivered text: becomes the pending text
  std::string message;  // the outcome sentence for the user
  // The clip to keep for a retry; null when there is none (nothing that a
  // later try could change).
  std::shared_ptr<const KeptClip> kept = nullptr;
};

// A control connection whose client has sent its command word.
struct Command {
  Fd conn;
  std::string word;             // trimmed, one of the known words
  Clock::time_point acceptedAt;  // when the daemon took the connection
};

// The daemon's single event queue: commands handed over by the intake task
// (one at a time: the intake task waits until the main loop took it) and
// results (room for two). Any thread may post; only the main loop takes.
class DaemonEvents {
 public:
  using Event = std::variant<Command, SessionResult>;

  // Blocks until the main loop has taken the command.
  void handOver(Command command);
  // Blocks while two results wait already.
  void post(SessionResult result);
  // The next event, results first; nothing when `deadline` passes.
  std::optional<Event> next(Clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Command> command_;     // guarded by mu_
  uint64_t handed_ = 0, taken_ = 0;    // guarded by mu_
  std::deque<SessionResult> results_;  // guarded by mu_
};

// Durations a test may shorten.
struct SessionTimings {
  std::chrono::milliseconds recordingLimit{120000};
};

// The session task: records, recognises, shapes and delivers, then posts one
// result on `events`, whatever the way out. `clipboard` asks for the
// clipboard rather than typing; an `editor` on the session asks for capture.
void runSession(std::shared_ptr<Session> session, Groq groq, std::shared_ptr<DaemonEvents> events,
                bool clipboard, std::shared_ptr<Overlay> overlay, SessionTimings timings = {});

// Delivers text now: `copy` to the clipboard, `paste` by typing into the
// window focused now. Gives the result with the text left undelivered and
// the outcome (its job unset).
using DeliverNow = std::function<SessionResult(const Ctx& ctx, const std::string& word, const std::string& text)>;

// The retry task: recognises a kept clip again under the language it was
// recorded in, shapes the transcript for the clip's route and delivers it
// through `deliver` (`copy` for a clip that was meant for the clipboard or a
// capture client, else `paste`); then posts one result on `events`, which
// carries the clip again when recognition failed once more.
void runRetry(std::shared_ptr<Session> session, Groq groq, std::shared_ptr<DaemonEvents> events,
              std::shared_ptr<const KeptClip> clip, std::shared_ptr<Overlay> overlay, DeliverNow deliver);

}  // namespace voxlet
