// The overlay program's pages and the sound cues, installed where the daemon
// looks for them. The status pill is fed the lines that the real daemon sent
// its overlay program (and a `voxlet watch` client) during real sessions,
// with stand-in desktop programs and the fake cloud; the settings window runs
// on a temporary settings folder, and what it wrote is read back the daemon's
// way. Both pages run in Debian's Qt 6 engine (qmltestrunner, offscreen)
// with the stand-in Quickshell modules of testing/qml. Pictures and the
// recorded lines are kept in the build directory (tests/qml/) for people to
// look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <regex>
#include <sstream>
#include <thread>

#include "base/paths.h"
#include "base/process.h"
#include "store/settings.h"
#include "testing/daemon_world.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::StandIns;
using testing::TempHome;

const char* kSentence = "The quarterly report shows steady growth in every region this year.";
const char* kUiFiles[] = {"shell.qml", "Settings.qml", "on.wav", "off.wav"};
// Written by the build from the C++ tables (generated/ui).
const char* kGeneratedUiFiles[] = {"Shared.js"};

std::string artefacts(const std::string& name) { return std::string(VOXLET_QML_ARTEFACTS) + "/" + name; }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Copies the ui files to where uiPath finds them in this HOME.
void installUi() {
  for (const char* name : kUiFiles) {
    fs::create_directories(fs::path(uiPath(name)).parent_path());
    fs::copy_file(testing::sourceDir() + "/ui/" + name, uiPath(name), fs::copy_options::overwrite_existing);
  }
  for (const char* name : kGeneratedUiFiles)
    fs::copy_file(std::string(VOXLET_GENERATED_DIR) + "/ui/" + name, uiPath(name),
                  fs::copy_options::overwrite_existing);
}

struct Outcome {
  std::string out;  // standard output and standard error
  int status = -1;
};

// Runs a shell command line with "$0", "$1", ... bound to `args`.
Outcome shell(const std::string& line, const std::vector<std::string>& args, std::chrono::seconds limit = 120s) {
  std::vector<std::string> argv = {"sh", "-c", line + " 2>&1; echo \"[exit $?]\""};
  argv.insert(argv.end(), args.begin(), args.end());
  Ctx ctx = Context::withTimeout(Context::background(), limit);
  auto res = runProcess(ctx, argv);
  Outcome r;
  size_t mark = res.output.rfind("[exit ");
  if (mark == std::string::npos) {
    r.out = res.output + "\n(" + res.err.message() + ")";
    return r;
  }
  r.out = res.output.substr(0, mark);
  r.status = std::atoi(res.output.c_str() + mark + 6);
  return r;
}

// Runs one QML test file of tests/qml in the offscreen engine. The process
// environment (HOME and the VOXLET_QML_* names) is the page's.
Outcome runPage(const std::string& testFile) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("QT_QUICK_BACKEND", "software", 1);
  ::setenv("QML_XHR_ALLOW_FILE_READ", "1", 1);
  ::setenv("QML_XHR_ALLOW_FILE_WRITE", "1", 1);
  ::setenv("VOXLET_QML_UI", fs::path(uiPath("shell.qml")).parent_path().c_str(), 1);
  ::setenv("VOXLET_QML_PICTURES", artefacts("pictures").c_str(), 1);
  fs::create_directories(artefacts("pictures"));
  return shell("\"$0\" -platform offscreen -import \"$1\" -input \"$2\"",
               {VOXLET_QMLTESTRUNNER, testing::sourceDir() + "/testing/qml",
                testing::sourceDir() + "/tests/qml/" + testFile});
}

// The real daemon with its overlay program (the quickshell stand-in, which
// keeps every line it receives) and stand-ins for the rest of the desktop.
testing::DaemonOptions overlayDesktop() {
  testing::DaemonOptions o = testing::DaemonOptions::logged(kSentence);
  o.overlay = true;
  return o;
}

class RecordedDaemon {
  const TempHome& home_;  // first: the world lives in it

 public:
  explicit RecordedDaemon(const TempHome& home) : home_(home), world_(home, overlayDesktop()) {
    (void)world_.startDaemon();  // running() tells
  }

  bool running() const { return world_.running(); }

  std::string client(const std::string& word) const { return shell("\"$0\" \"$1\"", {VOXLET_BINARY, word}, 20s).out; }

  // What happened, for failure messages.
  std::string story() const {
    return "overlay lines:\n" + bin.log("quickshell.lines") + "notifications:\n" + bin.log("notify-send") +
           "daemon:\n" + home_.read("daemon.out");
  }

  // The lines the overlay program received so far.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(bin.log("quickshell.lines"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Waits for a line with `stage` (and the pending flag) after line `from`;
  // gives its index, or -1.
  int waitFor(size_t from, const std::string& stage, bool pending = false) const {
    std::string want = "\"stage\":\"" + stage + "\"";
    std::string flag = std::string("\"pending\":") + (pending ? "true" : "false");
    int found = -1;
    eventually([&] {
      auto l = lines();
      for (size_t i = from; i < l.size(); ++i)
        if (l[i].find(want) != std::string::npos && l[i].find(flag) != std::string::npos) {
          found = static_cast<int>(i);
          return true;
        }
      return false;
    }, 15000ms);
    return found;
  }

  // One recording: starts with `word`, waits until the recorder has written
  // its whole sound, stops with `stop`. False when the session did not start
  // recording.
  bool record(const std::string& word, const std::string& stop) const {
    fs::remove(fs::path(bin.logDir()) / "pw-record.written");
    if (client(word) != "listening\n") return false;
    if (!eventually([&] { return !bin.log("pw-record.written").empty(); }, 5000ms)) return false;
    client(stop);
    return true;
  }

  // One recording, then the outcome's stage and the idle line after it,
  // both with the pending flag; false when they never come. On a machine so
  // busy that a stand-in misses the daemon's deadline (the compositor has
  // 500 ms), a session may end otherwise: it is a real one too, so the
  // recording keeps it and the session is tried again.
  // With `via`, a line of that stage must come before the outcome.
  bool session(const std::string& word, const std::string& stop, const std::string& outcome,
               bool pending = false, const std::string& via = "") const {
    for (int attempt = 0; attempt < 3; ++attempt) {
      size_t at = lines().size();
      if (!record(word, stop)) client("cancel");
      int end = -1;
      std::string got;
      eventually([&] {
        auto l = lines();
        for (size_t i = at; i < l.size(); ++i)
          for (const char* stage : {"done", "copied", "error", "idle"})
            if (l[i].find(std::string("\"stage\":\"") + stage + "\"") != std::string::npos) {
              end = static_cast<int>(i);
              got = l[i];
              return true;
            }
        return false;
      }, 15000ms);
      if (end < 0) return false;
      bool wanted = got.find("\"stage\":\"" + outcome + "\"") != std::string::npos &&
                    got.find(std::string("\"pending\":") + (pending ? "true" : "false")) != std::string::npos;
      if (!via.empty()) {
        auto l = lines();
        wanted = wanted && std::any_of(l.begin() + static_cast<long>(at), l.begin() + end, [&](const std::string& x) {
                   return x.find("\"stage\":\"" + via + "\"") != std::string::npos;
                 });
      }
      bool pendingNow = got.find("\"pending\":true") != std::string::npos;
      if (waitFor(end, "idle", pendingNow) < 0) return false;
      if (wanted) return true;
    }
    return false;
  }

  testing::DaemonWorld world_;
  StandIns& bin = world_.bin;
};

TEST(OverlayPage, ShowsEveryStageTheDaemonSends) {
  TempHome home;
  installUi();
  std::vector<std::string> lines;
  {
    RecordedDaemon d(home);
    ASSERT_TRUE(d.running());
    // The daemon started its overlay program, which connected and got the
    // current stage.
    ASSERT_GE(d.waitFor(0, "idle"), 0) << home.read("daemon.out");
    // A `voxlet watch` client sees the same lines from its connection on.
    auto watcher = Child::start(Context::background(),
                                {{"sh", "-c", "exec \"$0\" watch >\"$1\"", VOXLET_BINARY, home.path("watch.out")}},
                                Child::Pipes{});
    ASSERT_TRUE(watcher.ok());
    // The overlay program gets no line for the watcher's arrival.
    ASSERT_TRUE(eventually([&] { return !home.read("watch.out").empty(); }));
    EXPECT_EQ(d.lines().size(), 1u);

    // Typed into the focused editor; copied to the clipboard; on-device
    // recognition without the model pack fails.
    ASSERT_TRUE(d.session("toggle", "toggle", "done")) << d.story();
    ASSERT_TRUE(d.session("clipboard", "stop", "copied")) << d.story();
    home.setSetting("engine", "offline");
    ASSERT_TRUE(d.session("toggle", "toggle", "error", false, "local")) << d.story();
    home.setSetting("engine", "groq");

    // Typing fails: the text waits for paste or copy, and is then copied.
    d.bin.put("wtype.exit", "1");
    ASSERT_TRUE(d.session("toggle", "toggle", "error", true)) << d.story();
    size_t at = d.lines().size();
    EXPECT_EQ(d.client("copy"), "processing\n");
    int recopied = d.waitFor(at, "copied");
    ASSERT_GE(recopied, 0);
    ASSERT_GE(d.waitFor(recopied, "idle"), 0);
    lines = d.lines();
    std::string seenByOverlay;
    for (const auto& line : lines) seenByOverlay += line + "\n";
    EXPECT_TRUE(eventually([&] { return home.read("watch.out") == seenByOverlay; }))
        << home.read("watch.out") << "\n---\n" << seenByOverlay;

    // The cues played are the installed ones.
    std::set<std::string> played;
    for (const auto& call : d.bin.calls("pw-play")) {
      ASSERT_EQ(call.argv.size(), 2u);
      played.insert(call.argv[1]);
    }
    EXPECT_EQ(played, (std::set<std::string>{uiPath("on.wav"), uiPath("off.wav")}));
    for (const auto& cue : played)
      EXPECT_EQ(slurp(cue), slurp(testing::sourceDir() + "/ui/" + fs::path(cue).filename().string())) << cue;
    EXPECT_EQ(home.read("daemon.out"), "");
  }

  // Keep the recording beside the pictures, and replay it into the page.
  std::string replay = artefacts("overlay-lines.jsonl");
  fs::create_directories(artefacts(""));
  {
    std::ofstream out(replay, std::ios::binary | std::ios::trunc);
    for (const auto& l : lines) out << l << "\n";
  }
  for (const auto& l : lines)
    ASSERT_TRUE(std::regex_match(l, std::regex(R"(\{"stage":"[a-z]+","level":\d\.\d{3},"target":"[A-Za-z]*",)"
                                               R"("engine":"[A-Za-z]*","ms":\d+,"pending":(true|false)\})")))
        << l;
  // A fresh build directory has no pictures yet.
  fs::create_directories(artefacts("pictures"));
  for (const auto& entry : fs::directory_iterator(artefacts("pictures")))
    if (entry.path().extension() == ".png" && entry.path().filename().string().find("settings") == std::string::npos)
      fs::remove(entry.path());
  ::setenv("VOXLET_QML_REPLAY", replay.c_str(), 1);
  ::setenv("VOXLET_HUD_SOCKET", home.path("run/hud.sock").c_str(), 1);
  Outcome page = runPage("tst_overlay.qml");
  ::unsetenv("VOXLET_QML_REPLAY");
  ::unsetenv("VOXLET_HUD_SOCKET");
  EXPECT_EQ(page.status, 0) << page.out;
  EXPECT_NE(page.out.find(", 0 failed,"), std::string::npos) << page.out;

  // A picture of every stage on both wallpapers.
  std::set<std::string> pictured;
  for (const auto& entry : fs::directory_iterator(artefacts("pictures"))) {
    std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".png" && fs::file_size(entry.path()) > 500 && name.size() > 3)
      pictured.insert(name.substr(3));  // without the number
  }
  for (const char* stage : {"starting", "listening", "listening-level", "transcribing", "local", "cleaning",
                            "finishing", "done", "copied", "error", "error-pending", "idle-pending"})
    for (const char* paper : {"light", "dark"})
      EXPECT_TRUE(pictured.count(std::string(stage) + "-" + paper + ".png")) << stage << " on " << paper;
}

TEST(SettingsPage, WritesWhatTheDaemonReads) {
  TempHome home;
  installUi();
  home.setSetting("engine", "groq\n");
  home.setSetting("mode", "clean");
  home.setSetting("language", "de");
  home.setSetting("denoise", "on");
  home.setSetting("chime", "off");
  home.setSetting("history", "On");
  home.setSetting("verify", " on \n");
  home.setSetting("captions", "off");
  home.setSetting("style", "Keep it short.");
  home.setSetting("hints.txt", "Hyprland, PipeWire\n");
  fs::create_directories(home.path(".local/share/voxlet/offline/venv/bin"));

  Outcome page = runPage("tst_settings.qml");
  EXPECT_EQ(page.status, 0) << page.out;
  EXPECT_NE(page.out.find(", 0 failed,"), std::string::npos) << page.out;

  // What the daemon reads now, and the exact bytes behind it.
  std::string e = "\xc3\xa9";
  std::string style;
  for (int i = 0; i < 220; ++i) style += e;
  struct Want {
    const char* key;
    std::string value;
  } want[] = {
      {"engine", "offline"}, {"mode", "poetic\n"},  {"language", "en"}, {"quality", "precise"},
      {"denoise", "off"},    {"chime", "yes"},      {"history", "on"},   {"metrics", "on"},
      {"verify", "off"},     {"captions", "on"},    {"style", style},    {"hints.txt", "Hyprland, PipeWire\n"},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.key);
    EXPECT_EQ(home.read(std::string(".config/voxlet/") + w.key), w.value);
    std::string trimmed = w.value;
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
    EXPECT_EQ(setting(w.key), trimmed);
  }
  // Nothing else was left in the folder.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(home.settings())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names.size(), std::size(want)) << page.out;
}

// sox's measurements of a sound file: "Length (seconds)", "Maximum
// amplitude", "RMS     amplitude", "Rough   frequency", ...
std::map<std::string, double> soxStat(const std::string& file, const std::string& trim = "") {
  Outcome r = shell("sox \"$0\" -n " + trim + " stat", {file}, 30s);
  std::map<std::string, double> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    out[name] = std::atof(line.c_str() + colon + 1);
  }
  return out;
}

uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 | static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

TEST(SoundCues, AreShortSoftAndDistinct) {
  const double kLength = 0.220;                    // seconds
  const double kPeak = std::pow(10.0, -12 / 20.0);  // -12 dBFS
  const double kFirstNote = 0.085;
  for (const char* cue : {"on", "off"}) {
    SCOPED_TRACE(cue);
    std::string path = testing::sourceDir() + "/ui/" + cue + ".wav";
    std::string wav = slurp(path);

    // A plain 16-bit PCM WAV: RIFF header, format chunk, then the samples.
    ASSERT_GE(wav.size(), 44u);
    EXPECT_LT(wav.size(), 50u * 1024);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(wav, 4), wav.size() - 8);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le16(wav, 20), 1);   // PCM
    EXPECT_EQ(le16(wav, 22), 1);   // mono
    EXPECT_EQ(le32(wav, 24), 48000u);
    EXPECT_EQ(le16(wav, 34), 16);  // bits per sample
    size_t data = 12 + 8 + le32(wav, 16);
    ASSERT_LE(data + 8, wav.size());
    EXPECT_EQ(wav.substr(data, 4), "data");
    EXPECT_EQ(le32(wav, data + 4), wav.size() - data - 8);

    auto all = soxStat(path);
    EXPECT_NEAR(all["Length (seconds)"], kLength, 0.001);
    EXPECT_NEAR(all["Maximum amplitude"], kPeak, 0.005);
    EXPECT_GT(all["RMS     amplitude"], 0.08);
    EXPECT_LT(all["RMS     amplitude"], kPeak);
    // Soft edges: no click at the start or the end.
    EXPECT_LT(soxStat(path, "trim 0 0.0003")["Maximum amplitude"], 0.05);
    EXPECT_LT(soxStat(path, "trim 0.215")["Maximum amplitude"], 0.05);
    // Two notes: "on" rises, "off" falls.
    double first = soxStat(path, "trim 0 " + std::to_string(kFirstNote))["Rough   frequency"];
    double second = soxStat(path, "trim " + std::to_string(kFirstNote))["Rough   frequency"];
    EXPECT_NEAR(std::max(first, second) / std::min(first, second), 1.5, 0.02);  // a fifth apart
    if (std::string(cue) == "on")
      EXPECT_LT(first, second);
    else
      EXPECT_GT(first, second);
  }

  // The generator in the tree makes exactly the files in the tree.
  TempHome home;
  Outcome made = shell("bash \"$0\" \"$1\"", {testing::sourceDir() + "/ui/make_cues.sh", home.root()}, 60s);
  ASSERT_EQ(made.status, 0) << made.out;
  for (const char* cue : {"on", "off"})
    EXPECT_TRUE(slurp(home.path(std::string(cue) + ".wav")) == slurp(testing::sourceDir() + "/ui/" + cue + ".wav"))
        << cue;
}

}  // namespace
}  // namespace voxlet
