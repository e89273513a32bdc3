// The status overlay channel: one status line (overlay/status_line.h) per
// change to the overlay program and to `watch` clients. Notifications and
// sound cues are in overlay/feedback.h.
//
// One Overlay exists in the daemon. Every operation takes its lock for the
// whole run, so lines never interleave; any thread may call them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/process.h"
#include "overlay/feedback.h"  // chime and notify, which the overlay's users also call

namespace voxlet {

struct Session;  // the dictation session; compared by address only

struct OverlayTimings {
  std::chrono::milliseconds writeDeadline{10};     // per connection and line
  std::chrono::milliseconds returnToIdle{1000};    // after `end`
  std::chrono::milliseconds acceptDeadline{6000};  // for the overlay program to connect
  std::chrono::milliseconds restartPause{1000};    // between runs of the overlay program
};

class Overlay {
 public:
  explicit Overlay(OverlayTimings timings = {});
  // Stops the launch loop (killing the overlay program), the return-to-idle
  // timer and the watcher readers, and waits for all of them: once it
  // returns no task of this overlay runs any more. Watchers are closed.
  ~Overlay();
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // Starts the overlay task for the overlay socket path and returns at once.
  // Does nothing when VOXLET_NO_HUD is "1", when the ui directory holds no
  // shell.qml, or when called a second time. The task listens on
  // `socketPath` (an old socket file there is replaced), runs
  // `quickshell -p <ui>/shell.qml` with VOXLET_HUD_SOCKET=socketPath and takes
  // the first connection from a process of this user as the program's
  // connection; when the program exits it is started again after
  // `restartPause`. The task ends for good when the program cannot be
  // started or does not connect within `acceptDeadline` (it is then killed).
  void launch(const std::string& socketPath);

  // A new session owns the overlay: stops the return-to-idle timer, clears
  // target, engine, latency and pending, writes "starting".
  void start(const Session* owner);
  // For the owner: writes the stage and gives whether the overlay program got
  // the line. For any other session (or none): nothing, true, so that a
  // superseded session never falls back to notifications.
  bool update(const Session* who, const std::string& stage, double level);
  // For the owner only: the route name carried by the following lines.
  void setTarget(const Session* who, const std::string& route);
  // For the owner only: records the engine label and latency, writes
  // "finishing".
  void recognized(const Session* who, const std::string& engine, int64_t latencyMs);
  // When text was pending: no longer; writes "idle". Otherwise nothing.
  void clearPending();
  // Text is pending outside any session (taken over from a daemon before
  // this one): writes "idle" saying so.
  void markPending();
  // The session's outcome: drops the owner, writes the final stage for
  // `message`, sends a desktop notification unless the overlay program
  // showed a plain "Typed" or "Captured", and arms the return-to-idle timer.
  void end(const std::string& message, bool pending);
  // Takes over a `watch` client's connection: removes its time-outs, writes
  // the current stage to it (and to no one else), and closes the connection once the client
  // sends anything, hangs up, or cannot keep up with the lines.
  void watch(Fd conn);

  // The line that `stage` and `level` would give now, newline included.
  std::string line(const std::string& stage, double level) const;

 private:
  struct Watcher {
    Fd fd;               // closed by its reader task only
    std::thread reader;  // blocks in a one-byte read
    bool done = false;   // the reader has closed fd and is ending
  };

  // Forms the line from the fields. Requires mu_.
  std::string lineLocked(const std::string& stage, double level) const;
  // Writes `text` to `fd` within the write deadline; false when the peer is
  // gone or too slow. Requires mu_.
  bool sendLocked(int fd, const std::string& text) const;
  // Sends the line for `stage` to every watcher and then to the program;
  // true when the program took it. Requires mu_.
  bool writeLocked(const std::string& stage, double level);
  void readWatcher(Watcher* w);
  // Joins the readers that have ended and drops their records. Requires mu_.
  void joinEndedReadersLocked();
  void runTimer();
  // The overlay task (overlay/program.cpp): runs the program and takes its connection, again and
  // again, until it cannot start or connect, or the overlay is destroyed.
  void runLaunch(Fd listener, ProcessSpec cmd);
  // The first connection of this user's processes before `deadline`;
  // invalid on time-out, failure or when the overlay is being destroyed.
  Fd acceptBefore(int listener, SteadyClock::time_point deadline);

  const OverlayTimings timings_;

  mutable std::mutex mu_;
  std::condition_variable timerCv_;  // wakes the timer task; used with mu_
  Fd conn_;                          // guarded by mu_: the program's connection
  std::vector<Watcher*> watchers_;   // guarded by mu_: the live watchers
  std::list<std::unique_ptr<Watcher>> readers_;  // guarded by mu_: every reader not yet joined
  std::string stage_;                // guarded by mu_
  std::string engine_;               // guarded by mu_
  int64_t latency_ = 0;              // guarded by mu_
  bool pending_ = false;             // guarded by mu_
  const Session* owner_ = nullptr;   // guarded by mu_
  std::string target_;               // guarded by mu_
  bool timerArmed_ = false;          // guarded by mu_
  SteadyClock::time_point timerAt_;        // guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  bool launched_ = false;            // guarded by mu_

  const Ctx stop_;  // cancelled by the destructor: kills the program, ends waits
  Fd wakeRead_, wakeWrite_;  // a byte on wakeWrite_ ends the launch task's accept wait
  std::thread timer_;
  std::thread launcher_;  // lives as long as the overlay program (parent-death signal)
};

}  // namespace voxlet
