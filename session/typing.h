// Typing into the focused window in checked chunks, and the clipboard.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "session/window.h"

namespace voxlet {

constexpr size_t kMaxChunkBytes = 32;

// Types `text` into `target` in chunks of at most 32 bytes, checking before
// the first chunk and after each one that `target` still has the focus (and
// before each that `ctx` is live). Returns what was not typed (empty when
// everything was); a chunk whose typing program failed or overran its
// deadline, or after which the focus had moved, counts as not typed. A
// target with an empty address gets nothing. Never fails otherwise. Runs the
// programs one after the other on the caller's thread.
std::string insert(const Ctx& ctx, std::string_view text, const Window& target);

// True when `ydotool` may type ASCII: it is on PATH, its socket
// ($YDOTOOL_SOCKET, else $XDG_RUNTIME_DIR/.ydotool_socket) is a Unix socket,
// its `type --help` lists the options the typing call uses (an older
// release would refuse them and type nothing) and its virtual keyboard has the US layout with Caps Lock off
// (`hyprctl devices -j`, within the compositor deadline of 500 ms). Every
// problem gives false. Any thread.
bool physicalKeys(const Ctx& ctx);

// Reads `hyprctl devices -j` output: true when the first keyboard named
// "ydotoold-virtual-device" is US, no variant, "English (US)", Caps Lock off.
// Output that does not decode gives false.
bool usKeyboard(std::string_view devicesJson);

struct CopyOutcome {
  std::string pending;  // the text still undelivered (empty on success)
  std::string message;  // "Copied to clipboard" or the failure sentence
};

// `wl-copy --sensitive` with a 2 s deadline; a wl-copy that does not know
// --sensitive (older wl-clipboard rejects it) copies without it. On any other
// failure the whole text is pending. Runs on the caller's thread.
CopyOutcome copyText(const Ctx& ctx, std::string_view text);

// Whether `program --help` (1 s within `ctx`) lists `option`: how the
// recorder, the clipboard and the doctor tell a desktop program's release
// apart from an older one that rejects the option. True when the program
// gives no usable answer, so that only a proven refusal changes anything.
bool knowsOption(const Ctx& ctx, const std::string& program, std::string_view option);
// Whether `help` lists `option` as a whole word.
bool optionListed(std::string_view help, std::string_view option);

// Deadlines of the typing and clipboard programs. Tests shorten them; the
// values are read afresh by every call, from any thread.
struct DeliveryDeadlines {
  std::chrono::milliseconds chunk{5000};
  std::chrono::milliseconds clipboard{2000};
};
DeliveryDeadlines deliveryDeadlines();
void setDeliveryDeadlines(const DeliveryDeadlines& deadlines);

}  // namespace voxlet
