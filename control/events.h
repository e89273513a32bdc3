// The daemon's event queue: the command words the intake task hands over and
// the results its tasks post.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/context.h"
#include "base/fd.h"
#include "session/session.h"

namespace voxlet {

// A control connection whose client has sent its command word.
struct Command {
  Fd conn;
  std::string word;             // trimmed, one of the known words
  SteadyClock::time_point acceptedAt;  // when the daemon took the connection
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
  std::optional<Event> next(SteadyClock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Command> command_;     // guarded by mu_
  uint64_t handed_ = 0, taken_ = 0;    // guarded by mu_
  std::deque<SessionResult> results_;  // guarded by mu_
};

}  // namespace voxlet
