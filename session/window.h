// The focused window and the kind of destination it is.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/terminal.h"  // terminal(), part of a window's route

namespace voxlet {

// Identity and route of a window, compared field by field. The zero value
// (empty address) means no focused window.
struct Window {
  std::string address;
  std::string windowClass;
  int64_t pid = 0;
  std::array<unsigned char, 32> titleDigest{};  // SHA-256 of the title, browsers only
  std::string route;  // "WhatsApp", "Prompt", "Terminal", "Browser", "App"; "Clipboard",
                      // "Editor", "Studio" for deliveries without a window

  bool operator==(const Window&) const = default;

  // The label handed to formatting: the route for "WhatsApp" and "Prompt",
  // else the window class as reported.
  std::string styleApp() const;
};

// Asks the compositor (`hyprctl activewindow -j`, 500 ms within `ctx`) for
// the focused window. Never fails: a missing or silent compositor, output
// that is not one JSON object, or a member of the wrong type give the zero
// value; `{}` gives an "App" without address. Keeps no state; any thread.
Window focus(const Ctx& ctx);

// The compositor query's deadline, 500 ms unless a test changed it (a loaded
// test machine may need longer). Read afresh by every focus; any thread.
std::chrono::milliseconds compositorDeadline();
void setCompositorDeadline(std::chrono::milliseconds deadline);
// The window that `hyprctl activewindow -j` printed as `json`; the empty
// window when it does not decode.
Window windowFromJson(std::string_view json);

// The window record for a reported address, class and title (pid left 0):
// the route, and for browsers the SHA-256 of the title. Pure; any thread.
Window destination(std::string_view address, std::string_view windowClass, std::string_view title);

}  // namespace voxlet
