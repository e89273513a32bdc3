// The status overlay channel: one JSON line per change to the overlay
// program and to `watch` clients; notifications and sound cues.
//
// One Overlay exists in the daemon. Every operation takes its lock for the
// whole run, so lines never interleave; any thread may call them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace voxlet {

struct Session;  // the dictation session; compared by address only

struct OverlayTimings {
  std::chrono::milliseconds writeDeadline{10};
  std::chrono::milliseconds returnToIdle{1000};
  std::chrono::milliseconds acceptDeadline{6000};
  std::chrono::milliseconds restartPause{1000};
};

class Overlay {
 public:
  explicit Overlay(OverlayTimings timings = {});
  ~Overlay();  // stops the launch loop, the timer and the watcher readers
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // Starts the overlay task (quickshell) for the overlay socket path; returns
  // at once. Does nothing when VOXLET_NO_HUD is "1" or shell.qml is missing.
  void launch(const std::string& socketPath);

  void start(const Session* owner);
  // For the owner: writes the stage and gives whether the overlay program got
  // it. For any other session: nothing, true.
  bool update(const Session* who, const std::string& stage, double level);
  void setTarget(const Session* who, const std::string& route);
  void recognized(const Session* who, const std::string& engine, int64_t latencyMs);
  void clearPending();
  void end(const std::string& message, bool pending);
  // Takes over a `watch` client's connection.
  void watch(Fd conn);

  // The current line (for tests and the first line of a watcher).
  std::string line(const std::string& stage, double level) const;
};

// Runs `pw-play uiPath(cue + ".wav")` on a task of its own (1 s at most),
// unless VOXLET_NO_HUD is "1" or the "chime" setting is "off".
void chime(const std::string& cue);

// Runs `notify-send` on a task of its own (1 s at most).
void notify(const std::string& text);

}  // namespace voxlet
