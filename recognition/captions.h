// Live captions: one long-running streaming recogniser of the local pack,
// fed frame by frame over a pipe, and the per-process preview state that ties
// it to one preview id, closes it when the page goes quiet and refuses a
// second preview while one is open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace voxlet {

// A frame's limits: an id of 1 to 64 bytes, PCM of even length up to ten
// seconds.
inline constexpr size_t kMaxPreviewId = 64;
inline constexpr size_t kMaxPreviewPcm = 320000;
// The longest a decoder process may live.
inline constexpr std::chrono::seconds kDecoderDeadline{150};
// A preview without a frame for this long is closed.
inline constexpr std::chrono::seconds kCaptionIdle{8};

// One running streaming recogniser process. Not thread-safe: Captions
// serialises every use under its lock.
class Decoder {
 public:
  ~Decoder();  // close()
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Sends one length-prefixed frame and reads the reply line: the whole
  // draft so far through clean(). A write error, a reply that is not a JSON
  // string, or the end of output (the child died) is returned with empty
  // text, and so is the end of `ctx` (the caller left): the frame's reply is
  // then still owed, so the decoder must not be read again.
  Result<std::string> read(const Ctx& ctx, std::string_view pcm);

  // Ends the deadline context (killing the child if it still runs), closes
  // its input and reaps it. Calling it again does nothing.
  void close();

  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  friend Result<std::unique_ptr<Decoder>> newDecoder(const Ctx& ctx);
  Decoder(std::unique_ptr<Child> child, Ctx deadline) : child_(std::move(child)), deadline_(std::move(deadline)) {}

  std::unique_ptr<Child> child_;
  Ctx deadline_;
  std::string pending_;  // output read beyond the last reply line
};

// Starts the embedded caption program with the pack's interpreter under a
// 150 s deadline derived from `ctx`, in an environment of its own (nothing
// inherited). errLocalUnavailable() when the pack is not ready; otherwise
// the start's error.
Result<std::unique_ptr<Decoder>> newDecoder(const Ctx& ctx);

// The preview state of a Studio process. One frame at a time is in the
// child: a caller waits for the one before it, and leaves that wait, or its
// own frame, when its context ends. Safe from any thread.
class Captions {
 public:
  // `idle` is how long a preview may go without a frame (tests shorten it).
  explicit Captions(std::chrono::milliseconds idle = kCaptionIdle);
  ~Captions();  // closes any running preview and ends the timer task
  Captions(const Captions&) = delete;
  Captions& operator=(const Captions&) = delete;

  // One frame of preview `id`. An invalid frame is errLocalUnavailable() and
  // changes nothing; an empty piece ends the preview of that id (another id:
  // nothing) and returns empty text; a frame of another id while a preview
  // runs is refused with "another live preview is open". Otherwise the
  // draft so far. A decoding error closes the preview, as does a caller that
  // leaves (`ctx` ends) while its frame is in the child.
  Result<std::string> read(const Ctx& ctx, std::string_view id, std::string_view pcm);

  // The running decoder's process id, or -1 (for tests).
  pid_t workerPid();

 private:
  void stop();  // requires mu_
  void timerLoop();

  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable turnCv_;   // busy_ went false
  bool busy_ = false;                // guarded by mu_: a frame is in the child, read without the lock
  std::unique_ptr<Decoder> worker_;  // guarded by mu_; only its reader uses it while busy_
  std::string id_;                   // guarded by mu_
  // The armed idle timer: its number (0: none) and when it fires. A later
  // frame arms a new number, so an expiry that lost the race does nothing.
  uint64_t timer_ = 0;                  // guarded by mu_
  uint64_t nextTimer_ = 1;              // guarded by mu_
  SteadyClock::time_point fireAt_{};          // guarded by mu_
  bool timerStopped_ = true;            // guarded by mu_
  bool quit_ = false;                   // guarded by mu_
  std::thread timerTask_;
};

}  // namespace voxlet
