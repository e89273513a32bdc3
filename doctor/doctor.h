// `voxlet doctor`: a report on the desktop tools, the local English models,
// the recognition engine, the typing method and the microphone.
#pragma once

#include <chrono>
#include <ostream>

#include "base/context.h"
#include "base/error.h"

namespace voxlet {

// The deadline shared by the typing and microphone checks.
constexpr SteadyClock::duration kDoctorDeadline = std::chrono::seconds(3);

// Writes the report to `out`, one line per check (after the microphone:
// desktop programs of a release that lacks an option the system asks for
// first, a missing wl-copy, the field probe's interpreter and its AT-SPI
// bindings, a missing libcurl; then, when the environment a daemon started
// by the systemd user manager gets lacks WAYLAND_DISPLAY,
// HYPRLAND_INSTANCE_SIGNATURE or the session bus, a line naming them;
// reported, never failed), each flushed as soon as its
// check is done; every check runs whatever the others found. Returns "check
// required desktop tools" when a required tool is missing or the microphone
// check failed, else no error. `deadline` bounds the typing and microphone
// checks together (tests shorten it). Runs on the caller's thread.
Error doctor(std::ostream& out, SteadyClock::duration deadline = kDoctorDeadline);

}  // namespace voxlet
