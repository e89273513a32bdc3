#include "session/recorder.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "session/recording_buffer.h"
#include "session/typing.h"

namespace voxlet {

using namespace std::chrono_literals;

namespace {

// How long a recorder asked to end may take to write what it holds.
constexpr auto kStopGrace = 300ms;

// What a recording waits for.
struct RecordingEvents {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;    // guarded by mu
  bool cancelled = false;  // guarded by mu
  bool exited = false;     // guarded by mu

  void set(bool RecordingEvents::*flag) {
    {
      std::lock_guard<std::mutex> lock(mu);
      this->*flag = true;
    }
    cv.notify_all();
  }
};

// Older PipeWire (0.3.65 in Debian 12) rejects --raw; there "-" already
// gives headerless samples. Learnt once, kept for the daemon's life.
std::atomic<bool> gRecorderRejectsRaw{false};

ProcessSpec recorderCommand() {
  std::vector<std::string> argv = {"stdbuf", "-o0", "pw-record", "--raw", "--format", "s16", "--rate", "16000",
                                   "--channels", "1", "--latency", "20ms", "-"};
  if (gRecorderRejectsRaw.load()) argv.erase(argv.begin() + 3);
  ProcessSpec cmd(std::move(argv));
  cmd.parentDeathSignal = true;  // the session's thread outlives the recorder
  return cmd;
}

}  // namespace

// The recorder's two tasks (the wait for its exit and the copy into the
// buffer) and what ended the wait for it.
struct RecorderRun {
  std::unique_ptr<Child> child;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::thread copier, waiter;
  // False when a task could not be started: the recorder is killed then, as
  // the recording cannot go on without both.
  bool ok = true;

  RecorderRun(std::unique_ptr<Child> c, RecordingBuffer* buffer) : child(std::move(c)) {
    ok = startJoinable(copier, [buffer, fd = child->stdoutFd()] { buffer->readFrom(fd); }) &&
         startJoinable(waiter, [child = child.get(), events = events] {
           child->wait();
           events->set(&RecordingEvents::exited);
         });
    if (!ok) child->kill();
  }
  ~RecorderRun() { join(); }
  void join() {
    if (waiter.joinable()) waiter.join();
    if (copier.joinable()) copier.join();
  }
};

std::unique_ptr<Recorder> Recorder::start(const Ctx& ctx, RecordingBuffer* buffer) {
  // Whether the recorder takes --raw is asked once, before its first start:
  // starting it twice would lose the first words of the first dictation.
  static std::once_flag asked;
  std::call_once(asked, [&] {
    if (!knowsOption(ctx, "pw-record", "--raw")) gRecorderRejectsRaw.store(true);
  });
  std::unique_ptr<Recorder> recorder(new Recorder(ctx, buffer));
  if (!recorder->launch()) return nullptr;
  return recorder;
}

Recorder::Recorder(Ctx ctx, RecordingBuffer* buffer) : ctx_(std::move(ctx)), buffer_(buffer) {}

Recorder::~Recorder() = default;

bool Recorder::launch() {
  startedAt_ = SteadyClock::now();
  auto started = Child::start(ctx_, recorderCommand(), Child::Pipes{false, true});
  if (!started.ok()) return false;
  run_ = std::make_unique<RecorderRun>(std::move(started.value), buffer_);
  return run_->ok;
}

void Recorder::kill() { run_->child->kill(); }

RecordingEnd Recorder::record(const Ctx& stop, std::chrono::milliseconds limit) {
  for (bool retried = false;; retried = true) {
    auto events = run_->events;
    auto onStop = stop->onDone([events] { events->set(&RecordingEvents::stopped); });
    auto onCancel = ctx_->onDone([events] { events->set(&RecordingEvents::cancelled); });

    bool stopped, cancelled, exited;
    {
      std::unique_lock<std::mutex> lock(events->mu);
      bool any = events->cv.wait_for(lock, limit,
                                     [&] { return events->stopped || events->cancelled || events->exited; });
      stopped = events->stopped;
      cancelled = events->cancelled;
      exited = events->exited;
      if (!any) {
        lock.unlock();
        run_->child->kill();
        run_->join();
        return RecordingEnd::TimedOut;
      }
    }
    // A cancelled context has killed the recorder already.
    if (cancelled) {
      run_->join();
      return RecordingEnd::Cancelled;
    }
    if (exited && !stopped) {
      run_->join();
      if (retried || buffer_->size() > 0 || gRecorderRejectsRaw.load() || ctx_->done() ||
          knowsOption(ctx_, "pw-record", "--raw"))
        return RecordingEnd::Failed;
      gRecorderRejectsRaw.store(true);
      run_.reset();
      if (!launch()) return RecordingEnd::Failed;
      continue;
    }
    break;
  }

  // Asked to stop: everything it wrote is in the buffer once both of its
  // tasks are done.
  if (!run_->child->signal(SIGINT)) {
    run_->join();
    return RecordingEnd::Failed;  // it had ended by itself
  }
  {
    auto events = run_->events;
    std::unique_lock<std::mutex> lock(events->mu);
    if (!events->cv.wait_for(lock, kStopGrace, [&] { return events->exited; })) {
      lock.unlock();
      run_->child->kill();
    }
  }
  run_->join();
  if (ctx_->done()) return RecordingEnd::Cancelled;
  return RecordingEnd::Stopped;
}

}  // namespace voxlet
