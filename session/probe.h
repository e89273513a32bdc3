// The accessibility probe of the focused field, and typing verification.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "session/window.h"

namespace voxlet {

struct FieldProbe {
  bool Blocked = false;  // a password field
  int64_t Caret = 0;     // in code points from the start of the field's text
  std::string Before;    // at most the last 4096 code points before the caret
};

// Runs the embedded probe with `python -I -c` (`python3` where no `python`
// is on PATH) under 750 ms when "verify" is "on", the window has a pid and is
// no terminal. Nothing on any failure.
std::optional<FieldProbe> inspect(const Ctx& ctx, const Window& window);

// The interpreter the probe runs with: "python", or "python3" when PATH has
// no `python` (Debian and Ubuntu ship only python3).
std::string probeInterpreter();
// The probe program's output decoded; nothing when it is not a JSON object
// with members of the right types.
std::optional<FieldProbe> decodeProbe(std::string_view output);

// `text`, with one space in front when `before` needs a separator.
std::string contextual(std::string_view before, std::string_view text);

// The probe's deadline, 750 ms unless a test changed it. Read afresh by
// every inspect; safe from any thread.
std::chrono::milliseconds probeDeadline();
void setProbeDeadline(std::chrono::milliseconds deadline);

// True when `typed` demonstrably arrived at the caret between the two probes.
bool matchesInsertion(const FieldProbe& first, const std::optional<FieldProbe>& second, std::string_view typed);

}  // namespace voxlet
