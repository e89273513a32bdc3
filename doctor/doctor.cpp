#include "doctor/doctor.h"

#include <string>

#include "base/process.h"
#include "recognition/localpack.h"
#include "session/typing.h"
#include "store/settings.h"

namespace voxlet {

namespace {

void line(std::ostream& out, const std::string& text) { out << text << '\n' << std::flush; }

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

  ctx->cancel();
  if (failed) return Error::make("check required desktop tools");
  return Error();
}

}  // namespace voxlet
