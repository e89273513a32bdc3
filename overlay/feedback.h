// Feedback beside the overlay: sound cues and desktop notifications, each
// run as a short-lived program on a task of its own.
#pragma once

#include <string>

namespace voxlet {

// True when VOXLET_NO_HUD is "1": no overlay program and no sound cues.
bool hudDisabled();

// Plays the sound cue `cue` ("on", "off"): `pw-play <ui>/<cue>.wav` on a task
// of its own, killed after 1 s, outcome ignored. Nothing happens when
// VOXLET_NO_HUD is "1" or the "chime" setting is "off" (both read at each
// call, on the caller's thread). Returns at once, true when the cue was handed
// to the player; any thread.
bool chime(const std::string& cue);

// Shows `text` as a desktop notification: `notify-send -t 1700 -h
// string:x-canonical-private-synchronous:voxlet "Mossvale XP" <text>`, killed
// after 1 s, outcome ignored. Notifications run one at a time, in the order
// of the calls, on one task of their own (at most 8 wait; beyond that the
// oldest waiting one is dropped). Returns at once; any thread.
void notify(const std::string& text);

// The number of chime tasks and notifications still running or waiting.
// Tests wait for it to reach 0 before they look at what the programs were
// asked.
int feedbackTasksRunning();

}  // namespace voxlet
