// Every desktop program the daemon runs on a dictation's path is cut off at
// its deadline when it hangs, and the caller gets the answer it gives when
// the program is missing. One table: the program, the switch that makes its
// stand-in hang, the call, what that call must give, and how long it may take.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "recognition/audio.h"
#include "session/probe.h"
#include "session/typing.h"
#include "session/window.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

using namespace std::chrono_literals;
using testing::StandIns;
using testing::TempHome;

constexpr char kTargetJson[] = R"({"address":"0xa1","class":"kitty","title":"notes","pid":4242})";
// One application with a focused editable field, for the field probe.
constexpr char kDesktopJson[] =
    R"({"applications":[{"role":"application","pid":4242,"children":)"
    R"([{"role":"entry","states":["focused","editable"],"text":"abc"}]}]})";

struct World {
  TempHome home;
  StandIns bin{home};
  Ctx ctx = Context::background();
};

// A program of the recognition side with no stand-in of its own: it sleeps
// for as many seconds as NAME.delay says.
void installSleeper(const StandIns& bin, const std::string& name) {
  bin.script(name, "exec /bin/sleep \"$(/bin/cat \"$VOXLET_STANDIN_LOG/" + name + ".delay\")\"");
}

Window target() {
  Window w = destination("0xa1", "kitty", "notes");
  w.pid = 4242;
  return w;
}

// Text of `size` ASCII bytes that differ from chunk to chunk.
std::string asciiText(size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += "w" + std::to_string(i) + " ";
  s.resize(size);
  return s;
}

struct HangCase {
  const char* name;
  const char* program;
  const char* delaySwitch;  // file in the stand-ins' log folder: seconds to hang
  std::function<void(World&)> setUp;
  // Runs the call and checks that it gave the missing program's answer.
  std::function<::testing::AssertionResult(World&)> callGivesFallback;
  std::chrono::milliseconds atLeast;
  std::chrono::milliseconds below;
};

void PrintTo(const HangCase& c, std::ostream* os) { *os << c.name; }

::testing::AssertionResult check(bool ok, const std::string& what) {
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what;
}

struct DeadlineTest : ::testing::TestWithParam<HangCase> {
  ~DeadlineTest() override {
    setDeliveryDeadlines(DeliveryDeadlines{});
    setProbeDeadline(std::chrono::milliseconds(750));
  }
};

TEST_P(DeadlineTest, HangingProgramIsCutOffAtItsDeadline) {
  const HangCase& c = GetParam();
  World w;
  w.bin.put(c.delaySwitch, "30");
  c.setUp(w);

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.callGivesFallback(w));
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_GE(took, c.atLeast);
  EXPECT_LT(took, c.below);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeadlineTest,
    ::testing::Values(
        // Noise reduction gives the clip back as it came.
        HangCase{"Ffmpeg", "ffmpeg", "ffmpeg.delay",
                 [](World& w) {
                   w.home.setSetting("denoise", "on");
                   installSleeper(w.bin, "ffmpeg");
                 },
                 [](World& w) {
                   std::string clip = testing::speechLikePcm(16000);
                   return check(reduceNoise(w.ctx, clip) == clip, "the clip came back changed");
                 },
                 1150ms, 6s},
        // The upload falls back to a WAV file of the same clip.
        HangCase{"Flac", "flac", "flac.delay", [](World& w) { installSleeper(w.bin, "flac"); },
                 [](World& w) {
                   std::string clip = testing::speechLikePcm(64000);
                   Upload up = uploadAudio(w.ctx, clip);
                   return check(up.name == "speech.wav" && up.bytes.size() == clip.size() + 44 &&
                                    up.bytes.compare(44, std::string::npos, clip) == 0,
                                "the upload is not the clip as WAV: " + up.name);
                 },
                 110ms, 3s},
        // No focused window is known.
        HangCase{"HyprctlFocus", "hyprctl", "hyprctl.delay",
                 [](World& w) {
                   w.bin.install("hyprctl");
                   w.bin.put("hyprctl.window", kTargetJson);
                 },
                 [](World& w) { return check(focus(w.ctx) == Window{}, "a window came back"); }, 450ms, 3s},
        // The chunk that hangs and everything after it stay untyped.
        HangCase{"WtypeSecondChunk", "wtype", "wtype.delay.2",
                 [](World& w) {
                   for (const char* name : {"hyprctl", "wtype"}) w.bin.install(name);
                   w.bin.put("hyprctl.window", kTargetJson);
                   // Long enough for a stand-in on a busy machine, far below the hang.
                   setDeliveryDeadlines({.chunk = 1500ms, .clipboard = 2000ms});
                 },
                 [](World& w) {
                   const std::string text = asciiText(100);
                   std::string left = insert(w.ctx, text, target());
                   size_t typed = w.bin.calls("typed").size();
                   return check(left == text.substr(32) && typed == 2,
                                "left " + std::to_string(left.size()) + " bytes after " + std::to_string(typed) +
                                    " chunks");
                 },
                 1500ms, 10s},
        // The text stays pending, and the user is told how to get it.
        HangCase{"WlCopy", "wl-copy", "wl-copy.delay",
                 [](World& w) {
                   w.bin.install("wl-copy");
                   setDeliveryDeadlines({.chunk = 5000ms, .clipboard = 300ms});
                 },
                 [](World& w) {
                   CopyOutcome out = copyText(w.ctx, "text");
                   return check(out.pending == "text" &&
                                    out.message ==
                                        "Clipboard unavailable. Retry with voxlet copy or paste within 60 seconds",
                                "pending \"" + out.pending + "\", message \"" + out.message + "\"");
                 },
                 300ms, 5s},
        // The field probe gives nothing, at its default deadline.
        HangCase{"FieldProbe", "python", "python.delay",
                 [](World& w) {
                   w.bin.install("python");
                   w.bin.put("atspi.json", kDesktopJson);
                   w.home.setSetting("verify", "on");
                   ASSERT_EQ(probeDeadline(), std::chrono::milliseconds(750));
                 },
                 [](World& w) {
                   Window editor = target();
                   editor.windowClass = "org.gnome.TextEditor";
                   editor.route = "App";
                   return check(!inspect(w.ctx, editor).has_value(), "a probe came back");
                 },
                 700ms, 3s}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voxlet
