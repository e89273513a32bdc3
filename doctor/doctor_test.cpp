#include "doctor/doctor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/unix_socket.h"
#include "session/window.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

using namespace std::chrono_literals;
using testing::StandIns;
using testing::TempHome;

// The answer to `hyprctl devices -j`: one virtual keyboard with a US layout and caps lock off. The
// caps lock case searches for the exact text "capsLock":false, so keep that spelling without
// spaces.
const char* kUsKeyboard =
    R"json({"mice":[],"keyboards":[{"address":"0x1","name":"ydotoold-virtual-device","rules":"","model":"",)json"
    R"json("layout":"us","variant":"","options":"","active_keymap":"English (US)","capsLock":false,"main":false}]})json";

// In report order, since toolLines() walks this list. wpctl, ydotool, wl-copy and python are left
// out because they get no "available" line; their absence shows in later lines.
const std::vector<std::string> kTools = {"pw-record", "stdbuf",      "hyprctl",   "wtype",
                                         "secret-tool", "notify-send", "quickshell"};

// A desktop where everything doctor looks at is in order: every tool, the
// model pack, the fallback engine, a US virtual keyboard and a microphone.
// Only the bin directory (with the real stdbuf) is on PATH.
// Sets environment variables for the life of a test (nullptr: unset) and
// gives back the old values.
class ScopedEnv {
 public:
  // List a name once per object: a second entry would save the value this object has just set, and
  // the destructor would put that one back last.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      // The value is copied before the change below, because getenv points into storage that
      // setenv or unsetenv may alter.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    }
  }
  // Nested objects must end in reverse order of their making, as locals do; otherwise an outer
  // one's values would be overwritten by an inner one's.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  // nullopt stands for a variable that was not set, which is kept apart from one set to an empty
  // string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// `home` is declared first because `bin` is built on it, and so it is also destroyed after it.
// Without a systemctl script on PATH the doctor judges this process's own environment; `session`
// fills that, so ordinary reports end with the field probe line.
struct DoctorWorld {
  TempHome home;
  StandIns bin{home};
  // A Hyprland session with its bus, as a terminal in it has them.
  ScopedEnv session{{"WAYLAND_DISPLAY", "wayland-1"},
                    {"HYPRLAND_INSTANCE_SIGNATURE", "v0.45_1700000000_test"},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}};
  std::string savedYdotoolSocket;
  // Tells a variable that was set but empty from one that was not set, so the destructor restores
  // only the former.
  bool hadYdotoolSocket = false;

  // `missing` names programs to leave off PATH. The rest of the world is still complete, so a
  // report differs only by what their absence causes.
  explicit DoctorWorld(const std::set<std::string>& missing = {}) {
    // Saved and then unset, so that a value from the outer environment cannot decide which socket
    // the typing check looks at.
    if (const char* s = std::getenv("YDOTOOL_SOCKET")) {
      hadYdotoolSocket = true;
      savedYdotoolSocket = s;
    }
    ::unsetenv("YDOTOOL_SOCKET");
    // Room for a busy machine in the device query, within the doctor's own
    // deadline.
    setCompositorDeadline(2500ms);
    for (const char* name : {"pw-record", "hyprctl", "wtype", "secret-tool", "notify-send", "quickshell", "wpctl",
                             "ydotool", "wl-copy", "python"})
      if (!missing.count(name)) bin.install(name);
    std::vector<std::string> real;
    if (!missing.count("stdbuf")) real.push_back("stdbuf");
    bin.isolate(real);

    // From here on these are defaults: a test may overwrite or delete any of them between
    // construction and run().
    installModels();
    home.setSetting("engine", "fallback");
    bin.put("hyprctl.devices", kUsKeyboard);
    ydotoolSocket();
  }
  ~DoctorWorld() {
    // A fixed value is put back, whatever the test set in between, so a test that changes the
    // compositor deadline itself needs no cleanup.
    setCompositorDeadline(500ms);
    if (hadYdotoolSocket) ::setenv("YDOTOOL_SOCKET", savedYdotoolSocket.c_str(), 1);
  }

  // The pack is an executable interpreter and a model file with some content. removeModels()
  // deletes only the model, and that alone is enough for the doctor to treat the pack as absent.
  void installModels() const {
    home.write(".local/share/voxlet/offline/venv/bin/python", "", 0755);
    home.write(".local/share/voxlet/offline/tiny.en.bin", "model");
  }
  void removeModels() const { ::unlink(home.path(".local/share/voxlet/offline/tiny.en.bin").c_str()); }

  // ydotoold's socket where the typing test looks for it.
  void ydotoolSocket() const {
    // ASSERT_TRUE needs a function that returns void, so it cannot stand in the constructor
    // itself. A failure leaves only this function: the test is marked failed but still goes on.
    auto made = listenPrivate(home.path("run/.ydotool_socket"), 1);
    ASSERT_TRUE(made.ok()) << made.err.message();
  }

  struct Report {
    std::string text;
    Error err;
  };
  // The text is read after doctor() has returned, so this cannot show when each line was written;
  // the test with a thread and a file does that.
  Report run(SteadyClock::duration deadline = kDoctorDeadline) const {
    std::ostringstream out;
    Error err = doctor(out, deadline);
    return {out.str(), err};
  }
};

// For {"stdbuf"} this gives "pw-record available", "stdbuf missing", "hyprctl available" and so
// on. Names that are not in kTools have no effect.
std::string toolLines(const std::set<std::string>& missing) {
  std::string out;
  for (const auto& t : kTools) out += t + (missing.count(t) ? " missing\n" : " available\n");
  return out;
}

// These lines follow the tool lines in this order. Only this one is dropped when its subject is
// absent; the engine, typing, microphone and probe lines change their wording instead.
const char* kModels = "English models installed\n";
const char* kFallback = "Recognition Groq with English fallback\n";
const char* kYdotool = "Typing via ydotool (US) and wtype (Unicode)\n";
const char* kMic = "Default microphone found\n";
const char* kProbe = "Field probe via python with AT-SPI bindings\n";

TEST(Doctor, EverythingInOrderGivesTheWholeReport) {
  DoctorWorld w;
  auto r = w.run();
  EXPECT_EQ(r.text, toolLines({}) + kModels + kFallback + kYdotool + kMic + kProbe);
  EXPECT_TRUE(r.err.ok()) << r.err.message();

  // The exact arguments matter as much as the text, and a single call each shows that the doctor
  // neither repeats nor retries a query.
  auto mic = w.bin.calls("wpctl");
  ASSERT_EQ(mic.size(), 1u);
  EXPECT_EQ(mic[0].argv, (std::vector<std::string>{"wpctl", "get-volume", "@DEFAULT_AUDIO_SOURCE@"}));
  auto devices = w.bin.calls("hyprctl");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].argv, (std::vector<std::string>{"hyprctl", "devices", "-j"}));
}

TEST(Doctor, MissingToolsAreReportedAndOnlyRequiredOnesFail) {
  struct Case {
    const char* name;
    std::set<std::string> missing;
    const char* engine;
    bool models;
    bool passes;
  };
  // Engine and models decide the outcome only for secret-tool: its absence is excused when the
  // engine is offline or fallback and the pack is installed. With groq, or with fallback but no
  // pack, it fails. quickshell is reported but never fails; the other tools here always do.
  const Case cases[] = {
      {"quickshell alone", {"quickshell"}, "fallback", true, true},
      {"secret-tool, fallback with the pack", {"secret-tool"}, "fallback", true, true},
      {"secret-tool, offline with the pack", {"secret-tool"}, "offline", true, true},
      {"secret-tool, groq with the pack", {"secret-tool"}, "groq", true, false},
      {"secret-tool, fallback without the pack", {"secret-tool"}, "fallback", false, false},
      {"secret-tool and quickshell, fallback with the pack", {"secret-tool", "quickshell"}, "fallback", true, true},
      {"pw-record", {"pw-record"}, "fallback", true, false},
      {"stdbuf", {"stdbuf"}, "fallback", true, false},
      {"hyprctl", {"hyprctl"}, "fallback", true, false},
      {"wtype", {"wtype"}, "fallback", true, false},
      {"notify-send", {"notify-send"}, "fallback", true, false},
      {"all of them", {kTools.begin(), kTools.end()}, "groq", false, false},
  };
  for (const Case& c : cases) {
    // A new world for each case, so a removed model or a changed setting does not leak into the
    // next one.
    DoctorWorld w(c.missing);
    w.home.setSetting("engine", c.engine);
    if (!c.models) w.removeModels();
    auto r = w.run();

    // Built in report order. A missing pw-record changes only its tool line: no remark about --raw
    // is expected after the microphone.
    std::string want = toolLines(c.missing);
    if (c.models) want += kModels;
    want += std::string(c.engine) == "offline"    ? "Recognition offline (English)\n"
            : std::string(c.engine) == "fallback" ? kFallback
                                                  : "Recognition Groq\n";
    // Without hyprctl the virtual keyboard cannot be checked.
    want += c.missing.count("hyprctl") ? "Typing via wtype\n" : kYdotool;
    want += kMic;
    want += kProbe;
    // The whole text is compared even for failing cases, which proves that a missing tool does not
    // stop the later checks.
    EXPECT_EQ(r.text, want) << c.name;
    if (c.passes) {
      EXPECT_TRUE(r.err.ok()) << c.name << ": " << r.err.message();
    } else {
      EXPECT_EQ(r.err.message(), "check required desktop tools") << c.name;
    }
  }
}

TEST(Doctor, EngineLine) {
  struct Case {
    const char* setting;  // nullptr: no setting file
    const char* line;
  };
  // Setting names are matched by exact case, and an unknown or absent setting is reported as Groq.
  const Case cases[] = {
      {"offline", "Recognition offline (English)\n"},
      {"fallback", "Recognition Groq with English fallback\n"},
      {"groq", "Recognition Groq\n"},
      {nullptr, "Recognition Groq\n"},
      {"Offline", "Recognition Groq\n"},
      {"FALLBACK", "Recognition Groq\n"},
      {"local", "Recognition Groq\n"},
  };
  for (const Case& c : cases) {
    DoctorWorld w;
    // The constructor has already written "fallback", so the case without a setting has to delete
    // the file.
    if (c.setting)
      w.home.setSetting("engine", c.setting);
    else
      ::unlink(w.home.path(".config/voxlet/engine").c_str());
    auto r = w.run();
    // Joining the models line and the engine line also pins their order. The newline at the end
    // keeps "Recognition Groq" from matching the longer fallback line.
    EXPECT_NE(r.text.find(std::string(kModels) + c.line), std::string::npos)
        << (c.setting ? c.setting : "(none)") << "\n"
        << r.text;
    EXPECT_TRUE(r.err.ok()) << r.err.message();
  }
}

TEST(Doctor, EngineOfflineWithCapitalLetterDoesNotExcuseTheKeyring) {
  DoctorWorld w({"secret-tool"});
  // "Offline" is read as Groq, which needs the keyring, so the missing secret-tool fails here
  // although "offline" with the same pack passes in the table above.
  w.home.setSetting("engine", "Offline");
  auto r = w.run();
  EXPECT_EQ(r.text, toolLines({"secret-tool"}) + kModels + "Recognition Groq\n" + kYdotool + kMic + kProbe);
  EXPECT_EQ(r.err.message(), "check required desktop tools");
}

TEST(Doctor, WithoutTheModelsNothingIsSaidAboutThemAndNothingFails) {
  DoctorWorld w;
  w.removeModels();
  auto r = w.run();
  // The engine line still says fallback without the pack. The report passes because secret-tool is
  // present; without both it would fail.
  EXPECT_EQ(r.text, toolLines({}) + kFallback + kYdotool + kMic + kProbe);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
}

TEST(Doctor, TypingFallsBackToWtypeWithoutFailing) {
  struct Case {
    const char* name;
    std::function<void(DoctorWorld&)> spoil;
  };
  // ydotool is used only when its socket, its program, a successful device query and caps lock off
  // come together. Each case takes away one of them.
  const Case cases[] = {
      {"no ydotool socket", [](DoctorWorld& w) { ::unlink(w.home.path("run/.ydotool_socket").c_str()); }},
      {"no ydotool", [](DoctorWorld& w) { ::unlink((w.bin.bin() + "/ydotool").c_str()); }},
      {"caps lock on",
       [](DoctorWorld& w) {
         std::string devices = kUsKeyboard;
         // 16 is the length of "capsLock":false with its quotes: 10 for the name, 1 for the colon
         // and 5 for the value.
         devices.replace(devices.find("\"capsLock\":false"), 16, "\"capsLock\":true");
         w.bin.put("hyprctl.devices", devices);
       }},
      {"device query fails", [](DoctorWorld& w) { w.bin.put("hyprctl.exit", "1"); }},
  };
  for (const Case& c : cases) {
    DoctorWorld w;
    c.spoil(w);
    auto r = w.run();
    EXPECT_EQ(r.text, toolLines({}) + kModels + kFallback + "Typing via wtype\n" + kMic + kProbe) << c.name;
    EXPECT_TRUE(r.err.ok()) << c.name << ": " << r.err.message();
  }
}

TEST(Doctor, MicrophoneFailuresFailTheReport) {
  struct Case {
    const char* name;
    std::function<void(DoctorWorld&)> spoil;
  };
  // wpctl has no tool line, so a missing program and a failing one give the same report.
  const Case cases[] = {
      {"wpctl exits 1", [](DoctorWorld& w) { w.bin.put("wpctl.exit", "1"); }},
      {"wpctl missing", [](DoctorWorld& w) { ::unlink((w.bin.bin() + "/wpctl").c_str()); }},
  };
  for (const Case& c : cases) {
    DoctorWorld w;
    c.spoil(w);
    auto r = w.run();
    EXPECT_EQ(r.text, toolLines({}) + kModels + kFallback + kYdotool + "Microphone unavailable\n" + kProbe) << c.name;
    EXPECT_EQ(r.err.message(), "check required desktop tools") << c.name;
  }
}

TEST(Doctor, MicrophoneThatDoesNotAnswerInTimeIsUnavailable) {
  DoctorWorld w;
  // Typing through wtype only, so the whole (shortened) deadline is the
  // microphone's.
  ::unlink((w.bin.bin() + "/ydotool").c_str());
  // Far longer than the deadline, so the microphone line can only come from the check being cut
  // off.
  w.bin.put("wpctl.delay", "30");
  auto start = SteadyClock::now();
  auto r = w.run(1s);
  auto took = SteadyClock::now() - start;
  EXPECT_EQ(r.text, toolLines({}) + kModels + kFallback + "Typing via wtype\nMicrophone unavailable\n" + kProbe);
  EXPECT_EQ(r.err.message(), "check required desktop tools");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
}

TEST(Doctor, TheDeadlineCoversTypingAndMicrophoneTogether) {
  // The device query is cut at its own 500 ms; what is left of a 700 ms
  // deadline is too little for a microphone that answers after 400 ms.
  DoctorWorld w;
  // Has to follow the world's construction, which sets 2500 ms; with that value the device query
  // alone could use up the 700 ms.
  setCompositorDeadline(500ms);
  w.bin.put("hyprctl.delay", "30");
  // With 500 of 700 ms spent, about 200 ms remain. If the microphone had a 700 ms deadline of its
  // own, this answer after 400 ms would arrive in time and the test would fail.
  w.bin.put("wpctl.delay", "0.4");
  auto r = w.run(700ms);
  // The probe line is still expected: the used-up deadline does not stop the checks after the
  // microphone.
  EXPECT_EQ(r.text, toolLines({}) + kModels + kFallback + "Typing via wtype\nMicrophone unavailable\n" + kProbe);
  EXPECT_EQ(r.err.message(), "check required desktop tools");
}

// Older releases of the desktop programs, and the probe's interpreter:
// reported after the microphone, never failing the report.
TEST(Doctor, ReportsTheReleasesTheSystemWorksAround) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(DoctorWorld&)> setUp;
    // Everything after the microphone line, including the probe line, because the remarks on
    // releases come before it.
    std::string lines;
  } cases[] = {
      {"pw-record without --raw", [](DoctorWorld& w) { w.bin.put("pw-record.noraw", ""); },
       "pw-record rejects --raw: recording without it\n" + std::string(kProbe)},
      {"wl-copy without --sensitive", [](DoctorWorld& w) { w.bin.put("wl-copy.nosensitive", ""); },
       "wl-copy rejects --sensitive: copying without it\n" + std::string(kProbe)},
      {"no wl-copy", [](DoctorWorld& w) { fs::remove(w.bin.bin() + "/wl-copy"); },
       "wl-copy missing: no clipboard delivery\n" + std::string(kProbe)},
      {"python3 only",
       [](DoctorWorld& w) { fs::rename(w.bin.bin() + "/python", w.bin.bin() + "/python3"); },
       "Field probe via python3 with AT-SPI bindings\n"},
      {"no AT-SPI bindings", [](DoctorWorld& w) { w.bin.put("python.nogi", ""); },
       "Field probe via python without AT-SPI bindings\n"},
      {"no python", [](DoctorWorld& w) { fs::remove(w.bin.bin() + "/python"); },
       "Field probe unavailable: no python or python3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorWorld w;
    // The empty files written by some cases work as switches by being there; their content does
    // not matter.
    c.setUp(w);
    auto r = w.run();
    EXPECT_EQ(r.text, toolLines({}) + kModels + kFallback + kYdotool + kMic + c.lines);
    EXPECT_TRUE(r.err.ok()) << r.err.message();
  }
}

TEST(Doctor, EachLineIsWrittenWhenItsCheckIsDone) {
  DoctorWorld w;
  // Long enough to look at the report while the check runs, yet within the default 3 seconds, so
  // the microphone still counts as found.
  w.bin.put("wpctl.delay", "1.5");
  // A file shows only what has been flushed, and it can be read while the other thread is writing.
  std::string file = w.home.path("report");
  std::atomic<bool> finished{false};
  // Written by the thread and read only after join(), so it needs no lock; `finished` is read
  // while the thread may still run and is therefore atomic.
  Error err;
  std::thread t([&] {
    std::ofstream out(file);
    err = doctor(out);
    finished = true;
  });
  // Everything up to the typing line is there while the microphone check is
  // still running.
  std::string before = toolLines({}) + kModels + kFallback + kYdotool;
  // An exact match: if the lines were held back to the end, the file would go from empty to the
  // full report and never equal `before`.
  bool seen = testing::eventually([&] { return w.home.read("report") == before; }, 5000ms);
  // Must be taken before join(), after which it could only be false.
  bool early = !finished.load();
  t.join();
  EXPECT_TRUE(seen) << w.home.read("report");
  EXPECT_TRUE(early);
  EXPECT_EQ(w.home.read("report"), before + kMic + kProbe);
  EXPECT_TRUE(err.ok()) << err.message();
}

// The session a daemon started by the user manager serves: a line after the
// others names what its environment lacks, from the manager's environment
// when systemctl answers and from the doctor's own otherwise. Reported,
// never failed.
TEST(Doctor, NamesTheSessionVariablesTheDaemonWouldLack) {
  const std::string kWhat =
      "; start Hyprland through uwsm or export them to the user manager (man voxlet)\n";
  // Follows when the Wayland display or the Hyprland signature is missing. A missing bus has its
  // own consequence, and when both apply they are joined by "; " ahead of kWhat.
  const std::string kFocus = "the daemon cannot find the focused window (\"Focus a text field first\")";
  struct Case {
    const char* name;
    // While systemctl answers, its output alone decides; the two flags below matter only when it
    // fails.
    const char* userManager;  // systemctl's output; nullptr: systemctl fails
    bool ownWayland;          // this process has WAYLAND_DISPLAY
    bool ownBus;              // this process has DBUS_SESSION_BUS_ADDRESS
    std::string line;         // "" when nothing is missing
  };
  const Case cases[] = {
      {"manager has the session", "HOME=/home/u\nWAYLAND_DISPLAY=wayland-1\nHYPRLAND_INSTANCE_SIGNATURE=abc\n"
       "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus\n", true, true, ""},
      {"manager lacks the compositor", "HOME=/home/u\nDBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus\n", true,
       true,
       "The user manager's environment lacks WAYLAND_DISPLAY, HYPRLAND_INSTANCE_SIGNATURE: " + kFocus + kWhat},
      {"manager lacks Hyprland's signature only, with an empty one",
       "WAYLAND_DISPLAY=wayland-1\nHYPRLAND_INSTANCE_SIGNATURE=\nDBUS_SESSION_BUS_ADDRESS=unix:path=/x\n", true, true,
       "The user manager's environment lacks HYPRLAND_INSTANCE_SIGNATURE: " + kFocus + kWhat},
      {"manager lacks everything", "HOME=/home/u\n", true, true,
       "The user manager's environment lacks WAYLAND_DISPLAY, HYPRLAND_INSTANCE_SIGNATURE, the session bus: " + kFocus +
           "; no keyring and no notifications" + kWhat},
      {"manager's bus found as the runtime directory's socket", "WAYLAND_DISPLAY=w\nHYPRLAND_INSTANCE_SIGNATURE=s\n"
       "XDG_RUNTIME_DIR=@RUN@\n", true, true, ""},
      {"no user manager: this process's session", nullptr, true, true, ""},
      {"no user manager, no compositor here", nullptr, false, true,
       "This environment lacks WAYLAND_DISPLAY: " + kFocus + kWhat},
      {"no user manager, no bus here", nullptr, true, false,
       "This environment lacks the session bus: no keyring and no notifications" + kWhat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorWorld w;
    // Declared after `w`, so it ends first and gives back the world's values before the world
    // gives back the outer ones.
    ScopedEnv own{{"WAYLAND_DISPLAY", c.ownWayland ? "wayland-1" : nullptr},
                  {"DBUS_SESSION_BUS_ADDRESS", c.ownBus ? "unix:path=/run/user/1000/bus" : nullptr}};
    // A bus socket in a runtime directory of its own (the test's has none).
    std::string run = w.home.path("busrun");
    std::filesystem::create_directories(run);
    auto bus = listenPrivate(run + "/bus", 1);
    ASSERT_TRUE(bus.ok()) << bus.err.message();

    if (c.userManager) {
      std::string env = c.userManager;
      // The temporary directory is not known when the table is written, so the table holds a
      // five-character mark that is replaced here.
      size_t at = env.find("@RUN@");
      if (at != std::string::npos) env.replace(at, 5, run);
      w.bin.put("systemctl.env", env);
      w.bin.script("systemctl", "[ \"$*\" = \"--user show-environment\" ] || exit 2\n"
                                "exec /bin/cat \"$VOXLET_STANDIN_LOG/systemctl.env\"");
    } else {
      w.bin.script("systemctl", "echo 'Failed to connect to bus' >&2; exit 1");
    }
    auto r = w.run();
    EXPECT_EQ(r.text, toolLines({}) + kModels + kFallback + kYdotool + kMic + kProbe + c.line);
    EXPECT_TRUE(r.err.ok()) << r.err.message();
  }
}

}  // namespace
}  // namespace voxlet
