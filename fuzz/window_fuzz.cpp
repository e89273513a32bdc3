// The compositor's answers: the focused window and the keyboard list.
#include <string>

#include "fuzz/fuzz_input.h"
#include "session/typing.h"
#include "session/window.h"

using namespace voxlet;

namespace {

// Whether the label, its ASCII letters lower-cased, names a terminal
// emulator. Lower-casing the other letters too can only find more.
bool namesTerminalAscii(std::string_view label) {
  std::string lower(label);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* name : {"foot", "kitty", "terminal", "alacritty", "ghostty", "wezterm", "konsole", "xterm"})
    if (lower.find(name) != std::string::npos) return true;
  return false;
}

bool ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::asText(data, size);
  Window w = windowFromJson(in);
  fuzz::check(w.route.empty() || w.route == "WhatsApp" || w.route == "Prompt" || w.route == "Terminal" ||
                  w.route == "Browser" || w.route == "App",
              "unknown route", w.route);
  fuzz::check(!w.route.empty() || w == Window{}, "no route for a decoded window", in);

  // The same question on the class, and on the input as a label.
  for (std::string_view label : {std::string_view(w.windowClass), in}) {
    bool found = terminal(label);
    if (namesTerminalAscii(label)) fuzz::check(found, "terminal name missed", label);
    if (ascii(label)) fuzz::check(found == namesTerminalAscii(label), "terminal answer differs", label);
  }
  // A terminal's window is routed as one (or as a prompt or chat inside it).
  if (w.route == "Terminal") fuzz::check(terminal(w.windowClass), "terminal route without a terminal", in);
  if (!w.route.empty() && terminal(w.windowClass))
    fuzz::check(w.route == "Terminal" || w.route == "Prompt" || w.route == "WhatsApp", "terminal not routed as one", in);
  // Formatting sees the route where it decides the style, else the class.
  std::string style = w.styleApp();
  fuzz::check(style == (w.route == "WhatsApp" || w.route == "Prompt" ? w.route : w.windowClass), "style label", style);

  // A usable keyboard answer is JSON that names the virtual keyboard; an
  // answer that does not even hold the name (in any spelling JSON allows
  // without escapes) is never usable.
  if (usKeyboard(in) && in.find('\\') == std::string_view::npos)
    fuzz::check(in.find("ydotoold-virtual-device") != std::string_view::npos, "keyboard without its name", in);
  return 0;
}
