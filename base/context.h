// Cancellation with deadlines, in a tree: a child context ends with its
// parent and may carry an earlier deadline of its own. Every child process,
// network call and wait of a task is bound to one.
//
// All operations are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace voxlet {

class Context;
using Ctx = std::shared_ptr<Context>;
using SteadyClock = std::chrono::steady_clock;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A root that never ends.
  static Ctx background();
  // A child that ends with `parent` or when cancelled.
  static Ctx withCancel(const Ctx& parent);
  // A child that also ends at `deadline` (or the parent's, if earlier).
  static Ctx withDeadline(const Ctx& parent, SteadyClock::time_point deadline);
  static Ctx withTimeout(const Ctx& parent, SteadyClock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends this context and its descendants with "context canceled". Calling it
  // again, or on an ended context, does nothing. Releasing a deadline is done
  // the same way.
  void cancel();

  bool done();
  // Fine while running; errCanceled() or errDeadlineExceeded() once ended.
  Error err();
  std::optional<SteadyClock::time_point> deadline() const { return deadline_; }

  // Blocks until the context ends or `until` passes; returns done().
  bool waitUntil(SteadyClock::time_point until);
  bool waitFor(SteadyClock::duration d) { return waitUntil(SteadyClock::now() + d); }
  bool wait() { return waitUntil(SteadyClock::time_point::max()); }

  // A callback that runs once when the context ends, on the thread that ends
  // it (at once, on this thread, if it has already ended). Destroying the
  // registration unregisters it; once the destructor returns the callback is
  // neither running nor will run. Callbacks must be short and must not block.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : ctx_(std::move(o.ctx_)), id_(o.id_) { o.id_ = 0; }
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class Context;
    Registration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    std::weak_ptr<Context> ctx_;
    uint64_t id_ = 0;
  };
  Registration onDone(std::function<void()> fn);

 private:
  struct Private {};

 public:
  Context(Private, std::optional<SteadyClock::time_point> deadline) : deadline_(deadline) {}

 private:
  friend class DeadlineTimer;
  static Ctx makeChild(const Ctx& parent, std::optional<SteadyClock::time_point> deadline);
  void end(const Error& why);
  void unregister(uint64_t id);

  const std::optional<SteadyClock::time_point> deadline_;
  uint64_t timerId_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  Error err_;                                // guarded by mu_
  std::vector<std::weak_ptr<Context>> kids_;  // guarded by mu_

  // Callbacks run under cbMu_, so unregistering waits for a running one.
  std::recursive_mutex cbMu_;
  std::map<uint64_t, std::function<void()>> callbacks_;  // guarded by cbMu_
  uint64_t nextId_ = 1;                                   // guarded by cbMu_
  bool fired_ = false;                                    // guarded by cbMu_
};

}  // namespace voxlet
