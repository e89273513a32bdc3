/*
 * One mutex and one condition variable serve both directions: posters wait for room and the main
 * loop waits for events, so each change wakes all waiters and each rechecks its own condition.
 */
#include "control/events.h"

namespace voxlet {

void DaemonEvents::handOver(Command command) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !command_; });
  command_ = std::move(command);
  uint64_t mine = ++handed_;
  cv_.notify_all();
  // Waits for its own number, not for an empty slot, which another caller might refill before this
  // one wakes.
  cv_.wait(lock, [&] { return taken_ >= mine; });
}

void DaemonEvents::post(SessionResult result) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return results_.size() < 2; });
  results_.push_back(std::move(result));
  cv_.notify_all();
}

std::optional<DaemonEvents::Event> DaemonEvents::next(SteadyClock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // An event already waiting is returned even when the deadline has passed.
  cv_.wait_until(lock, deadline, [&] { return command_ || !results_.empty(); });
  if (!results_.empty()) {
    SessionResult r = std::move(results_.front());
    results_.pop_front();
    cv_.notify_all();
    return Event(std::move(r));
  }
  if (command_) {
    Command c = std::move(*command_);
    command_.reset();
    ++taken_;
    cv_.notify_all();
    return Event(std::move(c));
  }
  return std::nullopt;
}

}  // namespace voxlet
