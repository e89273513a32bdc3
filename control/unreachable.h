// What a client tells the user when the daemon cannot be reached. A client
// started by a compositor's key binding has no terminal: its standard error
// reaches nobody, so it says why on the desktop instead. The reason is the
// daemon's last start-up error, which the daemon keeps in the runtime
// directory beside its socket.
#pragma once

#include <string>

#include "base/error.h"

namespace voxlet {

// The file beside the control socket that holds the last start-up error.
std::string startupErrorPath(const std::string& socketPath);

// Keeps `err` as the daemon's last start-up error (replacing the file
// atomically, readable by the user only). Failures are ignored: the error
// still reaches standard error.
void keepStartupError(const std::string& socketPath, const Error& err);

// Removes the kept error: the daemon serves now.
void forgetStartupError(const std::string& socketPath);

// The text a desktop notification shows when the daemon cannot be reached:
// the kept start-up error and what to do, or that voxlet is not running.
std::string unreachableText(const std::string& socketPath);

// When this process runs in a desktop session (WAYLAND_DISPLAY set, as a
// compositor sets it for what its bindings run) without a controlling
// terminal, shows unreachableText as one desktop notification
// (`notify-send`, at most 1 s), at most once per kUnreachableQuietSeconds
// for this runtime directory, however many clients fail meanwhile. With a
// terminal it does nothing: the error printed there is seen; without a
// desktop there is nowhere to show it. Never fails.
void tellUnreachable(const std::string& socketPath);

inline constexpr int kUnreachableQuietSeconds = 5;

}  // namespace voxlet
