/*
 * Ends contexts by a cancel, through an ended parent, or at a deadline, which the timer thread or
 * the next err() call notices. These all go through end(), where the first reason wins and then
 * reaches waiters, callbacks and children in that order. Parents and the timer hold weak pointers,
 * so neither keeps a context alive.
 */
#include "base/context.h"

#include <system_error>
#include <thread>

namespace voxlet {

// One process-wide thread that ends contexts at their deadlines. It is never
// destroyed, so it may outlive everything else at exit without touching
// freed memory.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  // The id tells apart entries with equal times in the map key, and starts at 1 because a context
  // reads 0 as having no timer.
  uint64_t add(SteadyClock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t id = nextId_++;
    byTime_.emplace(std::make_pair(when, id), std::move(ctx));
    if (!thread_.joinable()) {
      // Refused a thread: the next deadline tries again, rather than the
      // process ending here.
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error&) {
      }
    }
    cv_.notify_one();
    return id;
  }

  void remove(SteadyClock::time_point when, uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    byTime_.erase(std::make_pair(when, id));
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (byTime_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = byTime_.begin();
      // A copy: the entry may be removed while the wait has the lock released.
      const SteadyClock::time_point when = first->first.first;
      if (SteadyClock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context> weak = std::move(first->second);
      byTime_.erase(first);
      // Ending runs callbacks, and dropping the last reference here runs ~Context, which calls
      // remove() and takes mu_; holding it would deadlock.
      lock.unlock();
      if (Ctx ctx = weak.lock()) ctx->end(errDeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<SteadyClock::time_point, uint64_t>, std::weak_ptr<Context>> byTime_;
  uint64_t nextId_ = 1;
  std::thread thread_;  // runs for the life of the process
};

Ctx Context::background() {
  static Ctx root = std::make_shared<Context>(Private{}, std::nullopt);
  return root;
}

Ctx Context::makeChild(const Ctx& parent, std::optional<SteadyClock::time_point> deadline) {
  auto own = deadline;
  // With a parent due in 30 ms, a child asking for 1 h gets the 30 ms and no timer; one asking for
  // 10 ms keeps it and gets a timer.
  if (parent->deadline_ && (!own || *parent->deadline_ <= *own)) own = parent->deadline_;
  auto child = std::make_shared<Context>(Private{}, own);
  // The parent's own deadline reaches the child through the parent.
  bool needTimer = own && (!parent->deadline_ || *own < *parent->deadline_);
  if (needTimer) child->timerId_ = DeadlineTimer::get().add(*own, child);

  Error parentErr;
  {
    // Checking the error and joining the list under one lock leaves no gap in which the parent
    // could end and miss this child.
    std::lock_guard<std::mutex> lock(parent->mu_);
    parentErr = parent->err_;
    if (parentErr.ok() && parent.get() != background().get()) {
      std::erase_if(parent->kids_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
      parent->kids_.push_back(child);
    }
  }
  if (!parentErr.ok()) child->end(parentErr);
  return child;
}

Ctx Context::withCancel(const Ctx& parent) { return makeChild(parent, std::nullopt); }

Ctx Context::withDeadline(const Ctx& parent, SteadyClock::time_point deadline) {
  return makeChild(parent, deadline);
}

Ctx Context::withTimeout(const Ctx& parent, SteadyClock::duration timeout) {
  return makeChild(parent, SteadyClock::now() + timeout);
}

Context::~Context() {
  if (timerId_ != 0) DeadlineTimer::get().remove(*deadline_, timerId_);
}

void Context::cancel() { end(errCanceled()); }

void Context::end(const Error& why) {
  std::vector<std::weak_ptr<Context>> kids;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err_.ok()) return;
    err_ = why;
    kids.swap(kids_);
  }
  cv_.notify_all();
  {
    std::lock_guard<std::recursive_mutex> lock(cbMu_);
    // A callback added after err_ was set but before this lock is in the map and still runs below;
    // later ones see fired_ and run at once.
    fired_ = true;
    // Moved out so that a callback that unregisters itself doesn't change the map being walked.
    auto callbacks = std::move(callbacks_);
    callbacks_.clear();
    for (auto& [id, fn] : callbacks) fn();
  }
  for (auto& weak : kids)
    if (Ctx kid = weak.lock()) kid->end(why);
}

bool Context::done() { return !err().ok(); }

Error Context::err() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err_.ok() || !deadline_ || SteadyClock::now() < *deadline_) return err_;
  }
  // The deadline has passed but the timer has not fired yet.
  end(errDeadlineExceeded());
  // Read again, since a cancel() may have got in first, and then its reason stands.
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

bool Context::waitUntil(SteadyClock::time_point until) {
  if (deadline_ && *deadline_ < until) until = *deadline_;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, until, [this] { return !err_.ok(); });
  }
  // done() applies a passed deadline itself, so the answer is true even if the timer is late.
  return done();
}

Context::Registration Context::onDone(std::function<void()> fn) {
  {
    std::lock_guard<std::recursive_mutex> lock(cbMu_);
    if (!fired_) {
      uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return Registration(weak_from_this(), id);
    }
  }
  fn();
  return Registration();
}

void Context::unregister(uint64_t id) {
  // Blocks while end() runs callbacks on another thread; the mutex is recursive so that a callback
  // may unregister on its own thread.
  std::lock_guard<std::recursive_mutex> lock(cbMu_);
  callbacks_.erase(id);
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Context::Registration::reset() {
  if (id_ == 0) return;
  if (Ctx ctx = ctx_.lock()) ctx->unregister(id_);
  id_ = 0;
  ctx_.reset();
}

}  // namespace voxlet
