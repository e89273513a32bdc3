#include "doctor/doctor.h"

#include <dlfcn.h>

#include <string>

#include "base/process.h"
#include "recognition/localpack.h"
#include "session/probe.h"
#include "session/typing.h"
#include "store/settings.h"

namespace voxlet {

namespace {

void line(std::ostream& out, const std::string& text) { out << text << '\n' << std::flush; }

// What the field probe needs from its interpreter.
const char* kAtspiCheck = "import gi\ngi.require_version('Atspi', '2.0')\nfrom gi.repository import Atspi\n";

// Releases of the desktop programs that lack an option the system asks for
// first, and the interpreter of the field probe. Reported, never failed: the
// system works around each.
void compatibility(std::ostream& out, const Ctx& ctx) {
  if (!lookPath("pw-record").empty() && !knowsOption(ctx, "pw-record", "--raw"))
    line(out, "pw-record rejects --raw: recording without it");
  if (lookPath("wl-copy").empty())
    line(out, "wl-copy missing: no clipboard delivery");
  else if (!knowsOption(ctx, "wl-copy", "--sensitive"))
    line(out, "wl-copy rejects --sensitive: copying without it");

  const std::string python = probeInterpreter();
  if (lookPath(python).empty()) {
    line(out, "Field probe unavailable: no python or python3");
  } else {
    ProcessResult atspi = runProcess(ctx, ProcessSpec({python, "-I", "-c", kAtspiCheck}));
    line(out, "Field probe via " + python + (atspi.err ? " without AT-SPI bindings" : " with AT-SPI bindings"));
  }

  // The cloud client loads libcurl when first used; without it every cloud
  // call fails.
  if (void* curl = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL))
    ::dlclose(curl);
  else
    line(out, "libcurl missing: cloud recognition unavailable");
}

}  // namespace

Error doctor(std::ostream& out, Clock::duration deadline) {
  bool failed = false;

  for (const char* tool : {"pw-record", "stdbuf", "hyprctl", "wtype", "secret-tool", "notify-send", "quickshell"}) {
    bool found = !lookPath(tool).empty();
    line(out, std::string(tool) + (found ? " available" : " missing"));
    if (found) continue;
    const std::string name = tool;
    // The overlay is optional; the keyring is not needed when recognition can
    // run on this device.
    if (name == "quickshell") continue;
    if (name == "secret-tool" && canUseLocal()) continue;
    failed = true;
  }

  Ctx ctx = Context::withTimeout(Context::background(), deadline);

  if (localReady()) line(out, "English models installed");

  const std::string engine = setting("engine");
  if (engine == "offline")
    line(out, "Recognition offline (English)");
  else if (engine == "fallback")
    line(out, "Recognition Groq with English fallback");
  else
    line(out, "Recognition Groq");

  line(out, physicalKeys(ctx) ? "Typing via ydotool (US) and wtype (Unicode)" : "Typing via wtype");

  ProcessResult mic = runProcess(ctx, ProcessSpec({"wpctl", "get-volume", "@DEFAULT_AUDIO_SOURCE@"}));
  if (mic.err) {
    line(out, "Microphone unavailable");
    failed = true;
  } else {
    line(out, "Default microphone found");
  }

  // Beyond the checks the deadline above is for: a fresh one.
  Ctx extra = Context::withTimeout(Context::background(), kDoctorDeadline);
  compatibility(out, extra);
  extra->cancel();

  ctx->cancel();
  if (failed) return Error::make("check required desktop tools");
  return Error();
}

}  // namespace voxlet
