// Which applications are terminal emulators: the focused window's route, the
// field probe and text shaping all ask.
#pragma once

#include <string_view>

namespace voxlet {

// True when the lower-cased label contains the name of a terminal emulator
// ("foot", "kitty", "terminal", "alacritty", "ghostty", "wezterm",
// "konsole", "xterm"). Pure; any thread.
bool terminal(std::string_view label);

}  // namespace voxlet
