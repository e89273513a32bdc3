// One dictation (or delivery) task and the result it posts back.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "cloud/cloud.h"

namespace voxlet {

class Overlay;

// A dictation session or a paste/copy task, identified by its address.
struct Session {
  Ctx ctx;   // every child process, network call and wait of the task is bound to it
  Ctx stop;  // one-shot: cancelling it ends the recording

  Session();
  void cancel() { ctx->cancel(); }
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

// Durations a test may shorten.
struct SessionTimings {
  std::chrono::milliseconds recordingLimit{120000};
};

// How a task hands its one result back to whoever started it. Any thread.
using PostResult = std::function<void(SessionResult result)>;

// Hands the transcript to the client that asked for a capture; false when it
// could not take it in time.
using CaptureOutput = std::function<bool(const std::string& text)>;

// The session task: records, recognises, shapes and delivers, then posts one
// result through `post`, whatever the way out. A `capture` output takes the
// text; without one, `clipboard` asks for the clipboard rather than typing.
void runSession(std::shared_ptr<Session> session, Groq groq, PostResult post, bool clipboard, CaptureOutput capture,
                std::shared_ptr<Overlay> overlay, SessionTimings timings = {});

// Delivers text now: `copy` to the clipboard, `paste` by typing into the
// window focused now. Gives the result with the text left undelivered and
// the outcome (its job unset).
using DeliverNow = std::function<SessionResult(const Ctx& ctx, const std::string& word, const std::string& text)>;

// The retry task: recognises a kept clip again under the language it was
// recorded in, shapes the transcript for the clip's route and delivers it
// through `deliver` (`copy` for a clip that was meant for the clipboard or a
// capture client, else `paste`); then posts one result through `post`, which
// carries the clip again when recognition failed once more.
void runRetry(std::shared_ptr<Session> session, Groq groq, PostResult post,
              std::shared_ptr<const KeptClip> clip, std::shared_ptr<Overlay> overlay, DeliverNow deliver);

}  // namespace voxlet
