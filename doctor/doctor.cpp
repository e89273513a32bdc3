#include "doctor/doctor.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// The variables naming the session the daemon serves, from the environment
// a daemon started by the systemd user manager gets: the manager's own,
// when it answers; this process's otherwise.
struct SessionEnvironment {
  bool fromUserManager = false;
  std::map<std::string, std::string> vars;
};

SessionEnvironment sessionEnvironment(const Ctx& ctx) {
  SessionEnvironment env;
  if (!lookPath("systemctl").empty()) {
    ProcessResult shown = runProcess(ctx, ProcessSpec({"systemctl", "--user", "show-environment"}));
    if (!shown.err) {
      env.fromUserManager = true;
      std::istringstream lines(shown.output);
      for (std::string line; std::getline(lines, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) env.vars[line.substr(0, eq)] = line.substr(eq + 1);
      }
      return env;
    }
  }
  for (const char* name : {"WAYLAND_DISPLAY", "HYPRLAND_INSTANCE_SIGNATURE", "DBUS_SESSION_BUS_ADDRESS",
                           "XDG_RUNTIME_DIR"})
    if (const char* value = std::getenv(name)) env.vars[name] = value;
  return env;
}

// Without the compositor's variables the daemon cannot ask for the focused
// window, and every dictation ends in "Focus a text field first"; without
// the session bus there is no keyring and no notification. The bus is also
// found without its variable, as `bus` in the runtime directory.
void sessionCheck(std::ostream& out, const Ctx& ctx) {
  SessionEnvironment env = sessionEnvironment(ctx);
  auto has = [&env](const char* name) {
    auto it = env.vars.find(name);
    return it != env.vars.end() && !it->second.empty();
  };
  std::vector<std::string> missing;
  for (const char* name : {"WAYLAND_DISPLAY", "HYPRLAND_INSTANCE_SIGNATURE"})
    if (!has(name)) missing.push_back(name);
  struct stat bus {};
  bool busSocket = has("XDG_RUNTIME_DIR") &&
                   ::stat((env.vars["XDG_RUNTIME_DIR"] + "/bus").c_str(), &bus) == 0 && S_ISSOCK(bus.st_mode);
  if (!has("DBUS_SESSION_BUS_ADDRESS") && !busSocket) missing.push_back("the session bus");
  if (missing.empty()) return;

  std::string names;
  for (size_t i = 0; i < missing.size(); ++i) names += (i ? ", " : "") + missing[i];
  std::string why;
  if (!has("WAYLAND_DISPLAY") || !has("HYPRLAND_INSTANCE_SIGNATURE"))
    why = "the daemon cannot find the focused window (\"Focus a text field first\")";
  if (missing.back() == "the session bus")
    why += std::string(why.empty() ? "" : "; ") + "no keyring and no notifications";
  line(out, std::string(env.fromUserManager ? "The user manager's environment" : "This environment") + " lacks " +
                names + ": " + why + "; start Hyprland through uwsm or export them to the user manager (man voxlet)");
}

}  // namespace

Error doctor(std::ostream& out, SteadyClock::duration deadline) {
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
  sessionCheck(out, extra);
  extra->cancel();

  ctx->cancel();
  if (failed) return Error::make("check required desktop tools");
  return Error();
}

}  // namespace voxlet
