/*
 * Searches a lower-cased copy of the label for known names, so "org.kde.Konsole" matches "konsole"
 * and an empty label gives false.
 */
#include "base/terminal.h"

#include <string>

#include "base/unicode.h"

namespace voxlet {

bool terminal(std::string_view label) {
  std::string lc = toLowerUtf8(label);
  for (std::string_view name : {"foot", "kitty", "terminal", "alacritty", "ghostty", "wezterm", "konsole", "xterm"})
    if (lc.find(name) != std::string::npos) return true;
  return false;
}

}  // namespace voxlet
