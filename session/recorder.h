// The microphone recorder: pw-record, bound to a session's context, its
// output copied into the session's recording buffer.
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/process.h"

namespace voxlet {

class RecordingBuffer;
struct RecorderRun;

// How a recording ended.
enum class RecordingEnd {
  Stopped,    // asked to stop: everything the recorder wrote is in the buffer
  TimedOut,   // the time limit passed first; the recorder was killed
  Cancelled,  // the session was cancelled (which kills the recorder)
  Failed,     // the recorder ended by itself, or could not be asked to end
};

class Recorder {
 public:
  // Starts the recorder, its output copied into `buffer`; null when it or
  // one of its two tasks could not start. Cancelling `ctx` kills it.
  static std::unique_ptr<Recorder> start(const Ctx& ctx, RecordingBuffer* buffer);
  ~Recorder();

  // Kills a recorder whose recording is no longer wanted.
  void kill();

  // Records until `stop` is cancelled, `limit` passes, the context is
  // cancelled or the recorder ends by itself. Asked to stop, the recorder is
  // asked to end (so that it writes out what it holds) and killed if it has
  // not within a short grace. A recorder that ends at once without a sample
  // may be one that refused --raw although its help lists it: it is started
  // once more without.
  RecordingEnd record(const Ctx& stop, std::chrono::milliseconds limit);

  // When the recorder that is recording now was started.
  SteadyClock::time_point startedAt() const { return startedAt_; }

 private:
  Recorder(Ctx ctx, RecordingBuffer* buffer);
  bool launch();

  Ctx ctx_;
  RecordingBuffer* buffer_;
  std::unique_ptr<RecorderRun> run_;
  SteadyClock::time_point startedAt_{};
};

}  // namespace voxlet
