// Typing into the focused window in checked chunks, and the clipboard.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "session/window.h"

namespace voxlet {

constexpr size_t kMaxChunkBytes = 32;

// Types `text` into `target` in chunks of at most 32 bytes, checking before
// each chunk that `target` still has the focus. Returns what was not typed
// (empty when everything was). Runs on the caller's thread.
std::string insert(const Ctx& ctx, std::string_view text, const Window& target);

// True when `ydotool` may type ASCII: it is on PATH, its socket exists and
// its virtual keyboard has the US layout with Caps Lock off.
bool physicalKeys(const Ctx& ctx);

// Reads `hyprctl devices -j` output: the first "ydotoold-virtual-device"
// keyboard is US, no variant, "English (US)", Caps Lock off.
bool usKeyboard(std::string_view devicesJson);

struct CopyOutcome {
  std::string pending;  // the text still undelivered (empty on success)
  std::string message;  // "Copied to clipboard" or the failure sentence
};

// `wl-copy --sensitive` with a 2 s deadline.
CopyOutcome copyText(const Ctx& ctx, std::string_view text);

}  // namespace voxlet
