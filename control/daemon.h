// The dictation daemon: `voxlet serve`.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace voxlet {

// Durations a test may shorten (through VOXLET_TEST_TIMINGS).
struct DaemonTimings {
  std::chrono::milliseconds pending{60000};       // how long undelivered text waits
  std::chrono::milliseconds readWord{1000};       // a client's time to send its word
  std::chrono::milliseconds warmAfter{70000};     // warm the cloud when starts are further apart
  std::chrono::milliseconds recordingLimit{120000};
  std::chrono::milliseconds keptClip{600000};     // how long a clip waits for a retry
  std::chrono::milliseconds cloud{15000};         // the cloud client's time-out per request
};

// The durations for VOXLET_TEST_TIMINGS="pending=MS,read=MS,warm=MS,limit=MS,
// kept=MS,cloud=MS,probe=MS,compositor=MS" (null: the defaults). The first
// six can only shorten their durations; probe and compositor set the field
// probe's and the compositor queries' deadlines, at most 5 s. Malformed,
// unknown or out-of-range items are ignored.
DaemonTimings parseTimings(const char* text);

// Obtains the key, takes the lock next to `socketPath`, listens there and
// serves until the process is killed. Returns only when start-up fails.
Error serve(const std::string& socketPath);

}  // namespace voxlet
