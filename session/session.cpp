#include "session/session.h"


#include <re2/re2.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "overlay/overlay.h"
#include "recognition/audio.h"
#include "recognition/cue_echo.h"
#include "recognition/engine.h"
#include "recognition/speech.h"
#include "session/probe.h"
#include "session/recorder.h"
#include "session/recording_buffer.h"
#include "session/typing.h"
#include "session/window.h"
#include "store/journal.h"
#include "store/settings.h"
#include "text/editing.h"
#include "text/layout.h"

namespace voxlet {

namespace {

using namespace std::chrono_literals;

constexpr int kMinPeak = 32;
// Where the start cue's echo is looked for, in samples around the point the
// recording had reached when the cue was handed to the player: the player
// takes a moment to start, more on a busy machine.
constexpr size_t kCueSearchBefore = 3200;
constexpr size_t kCueSearchAfter = 24000;
// The longest the focus query waits for a starting recorder's first samples.
constexpr auto kRecorderHeadStart = 250ms;

const char* kRecordingFailed = "Recording failed";

const RE2& portPattern() {
  static const RE2 re(R"((?i)\b(?:part|port)\s+(?:[0-9]+\s+and\s+(?:[0-9]+|ad)|adad|digits)\b)");
  return re;
}

// Compiles the fixed patterns of the shaping and runs its local steps once
// on a sample, the first time a recording is under way: the first dictation
// after start then does not wait for that work after the stop. Any thread.
void prepareShaping() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string sample = "Um, new paragraph open port 80 and 443, no wait, the first one.";
    (void)RE2::PartialMatch(sample, portPattern());
    (void)localFormat(sample, false, "");
    (void)sentenceSpacing(sample);
    (void)quickRequest(sample);
    (void)acceptable(sample, sample);
  });
}

// Updates the overlay; without an overlay program the stage goes out as a
// desktop notification.
void stage(Overlay& overlay, const Session* s, const char* name, const char* fallbackNote) {
  if (!overlay.update(s, name, 0) && fallbackNote) notify(fallbackNote);
}

// When the last stop cue was handed to the player (the clock's count; zero
// before the first), and how long after it a new recording may still hear
// it: it lasts a quarter second, and the player takes a moment to start.
std::atomic<SteadyClock::rep> gLastStopCue{0};
constexpr auto kStopCueReach = 1500ms;

enum class Delivery { Capture, Clipboard, Typing };

struct Outcome {
  std::string text;
  std::string message;
  std::shared_ptr<const KeptClip> kept = nullptr;  // for a later try
};

class SessionTask {
 public:
  SessionTask(std::shared_ptr<Session> s, Groq g, bool clipboard, CaptureOutput capture,
              std::shared_ptr<Overlay> overlay, SessionTimings timings)
      : s_(std::move(s)), g_(std::move(g)), overlay_(std::move(overlay)), timings_(timings),
        capture_(std::move(capture)) {
    kind_ = capture_ ? Delivery::Capture : clipboard ? Delivery::Clipboard : Delivery::Typing;
  }

  // A kept clip, tried again: delivered through `deliver` instead of the
  // session's own delivery.
  SessionTask(std::shared_ptr<Session> s, Groq g, const KeptClip& clip, std::shared_ptr<Overlay> overlay,
              DeliverNow deliver)
      : s_(std::move(s)), g_(std::move(g)), overlay_(std::move(overlay)), deliverNow_(std::move(deliver)) {
    kind_ = clip.delivery == "start" ? Delivery::Typing : Delivery::Clipboard;
    window_.route = clip.route;
    window_.windowClass = clip.windowClass;
    language_ = clip.language;
  }

  Outcome run();
  Outcome retry(const std::shared_ptr<const KeptClip>& clip);

 private:
  // Records until stopped; empty message when a clip is ready in `meter_`.
  // `salvage_` tells whether a failed recording holds a clip worth keeping.
  std::string record(Recorder& recorder);
  // The recording, moved out of the recording buffer, with the cues taken out of it;
  // `cues` tells what was taken.
  std::string takeClip(std::vector<CueEcho>& cues);
  // Why `clip` is not sent, or null.
  const char* refusal(const std::string& clip, const std::vector<CueEcho>& cues) const;
  // The recording as a clip to keep, when it is worth a later try.
  std::shared_ptr<const KeptClip> salvage();
  std::shared_ptr<const KeptClip> keepClip(std::string pcm) const;
  // Recognises `clip`, shapes and delivers the text. `keep` gives the clip
  // to keep when recognition fails in a way that a later try may overcome.
  Outcome finish(const std::string& clip, const std::function<std::shared_ptr<const KeptClip>()>& keep);
  Outcome deliver(const std::string& text, const std::optional<FieldProbe>& probe, bool portMentioned, bool shapedOk);

  std::shared_ptr<Session> s_;
  Groq g_;
  std::shared_ptr<Overlay> overlay_;
  SessionTimings timings_;
  CaptureOutput capture_;  // set for a capture
  Delivery kind_;
  Window window_;
  std::string language_;
  std::unique_ptr<RecordingBuffer> meter_;  // the recording, measured as it comes in
  // How many bytes the recording buffer held when the start cue was handed to the
  // player; none when no cue played.
  std::optional<size_t> cueAt_;
  SteadyClock::time_point recordingStart_{};  // when the recorder was started
  SteadyClock::time_point previousStopCue_{};  // the last stop cue before that, if any
  bool salvage_ = false;
  DeliverNow deliverNow_;  // set for a retry
};

Outcome SessionTask::run() {
  const Session* self = s_.get();
  const Ctx& ctx = s_->ctx;

  // The recorder starts before anything else is asked, so that words spoken
  // as the key goes down are in the clip; the target is looked up while it
  // runs.
  meter_ = std::make_unique<RecordingBuffer>(self, overlay_);
  if (SteadyClock::rep at = gLastStopCue.load()) previousStopCue_ = SteadyClock::time_point(SteadyClock::duration(at));
  std::unique_ptr<Recorder> recorder = Recorder::start(ctx, meter_.get());

  // The target.
  if (kind_ == Delivery::Capture) {
    window_.route = "Editor";
  } else if (kind_ == Delivery::Clipboard) {
    window_.route = "Clipboard";
  } else {
    // A recorder that is starting is not kept waiting for the processor by
    // the focus query: it runs once the first samples are in, or after
    // kRecorderHeadStart at the latest.
    if (recorder) meter_->waitForFirstBytes(SteadyClock::now() + kRecorderHeadStart);
    window_ = focus(ctx);
    if (window_.address.empty()) {
      // Nowhere to type: what was recorded meanwhile is dropped.
      if (recorder) recorder->kill();
      return {"", "Focus a text field first"};
    }
  }
  overlay_->setTarget(self, window_.route);
  meter_->startReporting();

  // Recording and the checks on the clip.
  if (!recorder) return {"", kRecordingFailed};
  std::string failure = record(*recorder);
  recorder.reset();
  if (!failure.empty()) return {"", failure, salvage()};
  std::vector<CueEcho> cues;
  std::string clip = takeClip(cues);
  if (const char* refused = refusal(clip, cues)) return {"", refused};
  language_ = setting("language");
  return finish(clip, [&] { return keepClip(std::move(clip)); });
}

std::string SessionTask::takeClip(std::vector<CueEcho>& cues) {
  // The recorder has stopped: the clip is moved on, not copied.
  std::string clip = meter_->take();
  // A microphone that hears the speakers has recorded the start cue, and,
  // in a dictation begun as the last one ended, the end of its stop cue.
  if (cueAt_) {
    const size_t at = *cueAt_ / 2;
    cues.push_back(removeCue(clip, loadCue(uiPath("on.wav")), at > kCueSearchBefore ? at - kCueSearchBefore : 0,
                             at + kCueSearchAfter));
  }
  const auto sinceOff = recordingStart_ - previousStopCue_;
  if (previousStopCue_ != SteadyClock::time_point{} && sinceOff < kStopCueReach) {
    std::vector<float> off = loadCue(uiPath("off.wav"));
    cues.push_back(removeCue(clip, off, 0, kCueSearchBefore));
  }
  return clip;
}

std::shared_ptr<const KeptClip> SessionTask::keepClip(std::string pcm) const {
  auto kept = std::make_shared<KeptClip>();
  kept->pcm = std::move(pcm);
  kept->delivery = kind_ == Delivery::Capture ? "capture" : kind_ == Delivery::Clipboard ? "clipboard" : "start";
  kept->route = window_.route;
  kept->windowClass = window_.windowClass;
  kept->language = language_;
  return kept;
}

Outcome SessionTask::retry(const std::shared_ptr<const KeptClip>& clip) {
  overlay_->setTarget(s_.get(), window_.route);
  return finish(clip->pcm, [&] { return clip; });
}

const char* SessionTask::refusal(const std::string& clip, const std::vector<CueEcho>& cues) const {
  if (clip.size() < kMinClipBytes) return "Clip too short";
  if (meter_->peak() < kMinPeak) return "No audio detected";
  // Nothing is sent for a clip in which nothing was said: a recogniser
  // given a room's noise, or what is left of the cue, invents words.
  if (!holdsSpeech(clip, cues)) return "No audio detected";
  return nullptr;
}

std::shared_ptr<const KeptClip> SessionTask::salvage() {
  // Nothing is sent unasked: a microphone left on by mistake sends nothing.
  if (!salvage_ || s_->ctx->done()) return nullptr;
  std::vector<CueEcho> cues;
  std::string clip = takeClip(cues);
  if (refusal(clip, cues)) return nullptr;
  language_ = setting("language");
  return keepClip(std::move(clip));
}

Outcome SessionTask::finish(const std::string& clip,
                            const std::function<std::shared_ptr<const KeptClip>()>& keep) {
  const Session* self = s_.get();
  const Ctx& ctx = s_->ctx;

  // Recognition.
  // Without the overlay the stage is a notification, whose program would
  // compete with the encoding and the upload for the processor: it starts
  // once the upload is under way, or before whatever comes first instead.
  bool noteDue = !overlay_->update(self, "transcribing", 0);
  auto transcribingNote = [&] {
    if (noteDue) notify("Transcribing");
    noteDue = false;
  };
  auto recognitionStart = SteadyClock::now();
  Recognition heard = recognize(
      g_, ctx, clip,
      [&] {
        transcribingNote();
        stage(*overlay_, self, "local", "Transcribing on this device");
      },
      transcribingNote, language_);
  transcribingNote();
  if (heard.err) {
    if (heard.err.is(errEnglishOnly()))
      return {"", "Offline recognition requires English. Check the language in Studio."};
    // A cancelled session was given up; anything else may pass another time.
    auto kept = ctx->done() ? nullptr : keep();
    if (heard.local) return {"", "Local recognition failed. Check the English model pack.", kept};
    return {"", "Groq unavailable. Check connectivity and English fallback in Studio.", kept};
  }

  // Shaping.
  if (heard.text.empty()) return {"", "No speech detected"};
  bool portMentioned = RE2::PartialMatch(heard.text, portPattern());
  std::string text;
  bool shapedOk = true;
  if (!heard.local) overlay_->update(self, "cleaning", 0);
  if (kind_ != Delivery::Typing) {
    Shaped shaped = shapeForDocument(g_, ctx, heard.text, heard.local, window_.windowClass);
    text = std::move(shaped.text);
    shapedOk = shaped.ok;
  } else if (!heard.local) {
    Shaped shaped = format(g_, ctx, heard.text, window_.styleApp());
    text = clean(shaped.text);
    shapedOk = shaped.ok;
  } else {
    text = localFormat(heard.text, false, window_.windowClass);
  }
  if (text.empty()) return {"", "No speech detected"};

  // The field probe (not for a retry, which delivers as `paste`).
  std::optional<FieldProbe> probe;
  if (kind_ == Delivery::Typing && !deliverNow_) {
    probe = inspect(ctx, window_);
    if (probe && probe->Blocked) return {"", "Password field. Dictation discarded"};
  }
  if (ctx->done()) return {"", kRecordingFailed};

  // Figures and history.
  std::string engine = !heard.local ? "Groq" : setting("engine") == "fallback" ? "Fallback" : "Offline";
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - recognitionStart).count();
  overlay_->recognized(self, engine, latency);
  auto seconds = static_cast<int64_t>(clip.size() / kBytesPerSecond);
  if (Error e = remember(text, window_.route, seconds, engine, latency)) notify("Could not save local history");

  // Delivery.
  if (deliverNow_) {
    SessionResult done = deliverNow_(ctx, kind_ == Delivery::Typing ? "paste" : "copy", text);
    return {std::move(done.text), std::move(done.message)};
  }
  return deliver(text, probe, portMentioned, shapedOk);
}

std::string SessionTask::record(Recorder& recorder) {
  const size_t before = meter_->size();
  if (chime("on")) cueAt_ = before;
  stage(*overlay_, s_.get(), "listening", "Listening");
  // Beside the recording, so the wait for its end sees every event as it
  // comes.
  std::jthread preparing(prepareShaping);

  RecordingEnd end = recorder.record(s_->stop, timings_.recordingLimit);
  recordingStart_ = recorder.startedAt();
  switch (end) {
    case RecordingEnd::Stopped:
      break;
    case RecordingEnd::TimedOut:
      salvage_ = true;
      return "Two-minute limit reached. Recording cancelled";
    case RecordingEnd::Cancelled:
      return kRecordingFailed;
    case RecordingEnd::Failed:
      // What a recorder that ended by itself (the sound server restarted, the
      // headset gone) recorded is kept for a retry.
      salvage_ = true;
      return kRecordingFailed;
  }
  if (chime("off")) gLastStopCue.store(SteadyClock::now().time_since_epoch().count());
  return "";
}

Outcome SessionTask::deliver(const std::string& shaped, const std::optional<FieldProbe>& probe, bool portMentioned,
                             bool shapedOk) {
  const Ctx& ctx = s_->ctx;
  if (kind_ == Delivery::Capture) {
    if (!capture_(shaped)) return {shaped, "Editor unavailable. Use voxlet copy within 60 seconds"};
    return {"", "Captured"};
  }
  if (kind_ == Delivery::Clipboard) {
    CopyOutcome copied = copyText(ctx, shaped);
    return {copied.pending, copied.message};
  }

  std::string text = shaped;
  if (probe && setting("mode") != "verbatim") text = contextual(probe->Before, text);
  std::string left = insert(ctx, text, window_);
  if (!left.empty()) return {left, "Typing paused. Use voxlet copy within 60 seconds for remaining text"};
  if (probe) {
    const char* unverified = "Could not verify typing. Check the field. Use Copy pending text for the full transcript.";
    if (focus(ctx) != window_) return {text, unverified};
    if (!matchesInsertion(*probe, inspect(ctx, window_), text)) return {text, unverified};
  }
  if (portMentioned) notify("Check the port number. For clarity, say TCP port followed by each digit.");
  return {"", shapedOk ? "Typed" : "Typed with basic cleanup"};
}

}  // namespace

Session::Session()
    : ctx(Context::withCancel(Context::background())), stop(Context::withCancel(Context::background())) {}

void runSession(std::shared_ptr<Session> session, Groq groq, PostResult post, bool clipboard, CaptureOutput capture,
                std::shared_ptr<Overlay> overlay, SessionTimings timings) {
  Outcome out;
  {
    SessionTask task(session, std::move(groq), clipboard, std::move(capture), std::move(overlay), timings);
    out = task.run();
  }
  post(SessionResult{std::move(session), std::move(out.text), std::move(out.message), std::move(out.kept)});
}

void runRetry(std::shared_ptr<Session> session, Groq groq, PostResult post,
              std::shared_ptr<const KeptClip> clip, std::shared_ptr<Overlay> overlay, DeliverNow deliver) {
  Outcome out;
  {
    SessionTask task(session, std::move(groq), *clip, std::move(overlay), std::move(deliver));
    out = task.retry(clip);
  }
  post(SessionResult{std::move(session), std::move(out.text), std::move(out.message), std::move(out.kept)});
}

}  // namespace voxlet
