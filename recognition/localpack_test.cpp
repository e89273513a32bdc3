/*
 * Checks when the local model pack counts as ready and when the engine setting allows its use.
 * Each test makes a temporary home first, because the pack's path is worked out from HOME on every
 * call. Two tables cover the combinations of pack files and of engine settings. Another test runs
 * the fake pack's caption stub in a real Python process and compares both its output and the calls
 * it recorded.
 */
#include "recognition/localpack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "testing/harness.h"
#include "testing/model_pack.h"

namespace voxlet {
namespace {

using testing::FakeModelPack;
using testing::TempHome;

namespace fs = std::filesystem;

TEST(LocalDirTest, IsBelowTheHomeDirectory) {
  TempHome home;
  EXPECT_EQ(localDir(), home.root() + "/.local/share/voxlet/offline");
}

// States of venv/bin/python that tell an existence check apart from one that looks at the link
// itself or at the execute bit.
enum class Python { kPresent, kMissing, kDangling, kNotExecutable };

struct PackCase {
  const char* name;
  Python python;
  bool model;
  bool ready;
};
// GoogleTest finds this by overload and prints the case name in failures instead of the struct's
// raw bytes.
void PrintTo(const PackCase& c, std::ostream* os) { *os << c.name; }

class LocalReadyTest : public ::testing::TestWithParam<PackCase> {};

TEST_P(LocalReadyTest, NeedsInterpreterAndModel) {
  const PackCase& c = GetParam();
  TempHome home;
  const std::string dir = home.path(".local/share/voxlet/offline");
  fs::create_directories(dir + "/venv/bin");
  switch (c.python) {
    case Python::kPresent:
      // stat follows the link, so the ready cases need a python3 at this path on the test machine.
      fs::create_symlink("/usr/bin/python3", dir + "/venv/bin/python");
      break;
    case Python::kMissing:
      break;
    case Python::kDangling:
      // The link exists but its target does not. stat fails on it, where lstat would succeed, so
      // the pack must not count as ready.
      fs::create_symlink(dir + "/nowhere/python3", dir + "/venv/bin/python");
      break;
    case Python::kNotExecutable:
      home.write(".local/share/voxlet/offline/venv/bin/python", "text", 0644);
      break;
  }
  if (c.model) home.write(".local/share/voxlet/offline/tiny.en.bin", "model");

  EXPECT_EQ(localReady(), c.ready);
}

INSTANTIATE_TEST_SUITE_P(Table, LocalReadyTest,
                         ::testing::Values(PackCase{"Both", Python::kPresent, true, true},
                                           PackCase{"NoModel", Python::kPresent, false, false},
                                           PackCase{"NoPython", Python::kMissing, true, false},
                                           PackCase{"Neither", Python::kMissing, false, false},
                                           PackCase{"DanglingPythonLink", Python::kDangling, true, false},
                                           // Existence is all that is asked.
                                           PackCase{"PythonNotExecutable", Python::kNotExecutable, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The parameterised suite is registered as Table/LocalReadyTest, so plain tests can use the bare
// name without a clash.
TEST(LocalReadyTest, NoPackWithoutHome) {
  TempHome home;
  FakeModelPack pack(home);
  ASSERT_TRUE(localReady());

  // A pack relative to the working directory is never used, even when one
  // is there.
  const std::string oldCwd = fs::current_path();
  // With HOME unset, localDir() is relative, so standing in the home's root makes that relative
  // path lead to the fake pack.
  fs::current_path(home.root());
  ::unsetenv("HOME");
  // Proves the pack can be reached from here; without this, the refusal below could just mean that
  // no files were found.
  EXPECT_TRUE(fs::exists(localDir() + "/venv/bin/python"));
  EXPECT_FALSE(localReady());
  ::setenv("HOME", "", 1);
  // An empty HOME must be refused like an unset one.
  EXPECT_FALSE(localReady());
  // The working directory belongs to the whole process, so it is put back for later tests, before
  // home goes out of scope.
  fs::current_path(oldCwd);
}

TEST(LocalReadyTest, TheFakePackIsReady) {
  TempHome home;
  FakeModelPack pack(home);
  EXPECT_EQ(pack.dir(), localDir());
  EXPECT_TRUE(localReady());
  // The interpreter stays, so losing the model alone must end readiness.
  pack.removeWhisperModel();
  EXPECT_FALSE(localReady());
}

// The caption stub, driven the way a streaming caption program drives it:
// the pack must answer from the audio and record what it was given.
TEST(FakeModelPackTest, CaptionStubAnswersFromDecodedAudio) {
  TempHome home;
  FakeModelPack pack(home);
  // Feeds 24000 zero samples (1.5 s at 16000 Hz), then the 16-bit samples from stdin scaled to
  // -1..1. The result is printed once before any decoding and once after, to show that accepting
  // audio is not enough to get a caption.
  const std::string program = R"py(
import json, sys
import numpy as np
import sherpa_onnx
d = sys.argv[1]
r = sherpa_onnx.OnlineRecognizer.from_transducer(
    tokens=d + "/tokens.txt", encoder=d + "/encoder-epoch-99-avg-1.int8.onnx",
    decoder=d + "/decoder-epoch-99-avg-1.onnx", joiner=d + "/joiner-epoch-99-avg-1.int8.onnx",
    num_threads=1, sample_rate=16000)
s = r.create_stream()
s.accept_waveform(16000, np.zeros(24000, dtype=np.float32))
s.accept_waveform(16000, np.frombuffer(sys.stdin.buffer.read(), dtype=np.int16).astype(np.float32) / 32768)
print(json.dumps(r.get_result(s)))
while r.is_ready(s):
    r.decode_stream(s)
s.input_finished()
print(json.dumps(r.get_result(s)))
)py";
  // -I keeps Python's environment variables and the user's site directory out of the run. The 30
  // seconds stop a hung stub from blocking the tests, and the tone goes to stdin.
  ProcessResult run = runProcess(Context::withTimeout(Context::background(), std::chrono::seconds(30)),
                                 ProcessSpec({pack.python(), "-I", "-c", program, pack.captionModel()},
                                             {"LC_ALL=C.UTF-8"}),
                                 testing::tonePcm(1000, 3000));

  ASSERT_TRUE(run.err.ok()) << run.err.message();
  // Nothing is heard before it is decoded.
  EXPECT_EQ(run.output, "\"" + FakeModelPack::captionFor(0, false) + "\"\n\"" +
                            FakeModelPack::captionFor(25000, true) + "\"\n");
  auto loads = pack.records("sherpa_onnx", "load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].options.value("num_threads", 0), 1);
  // The exact match shows the child got just the environment given above, with nothing inherited
  // from the test process.
  EXPECT_EQ(loads[0].env, std::vector<std::string>{"LC_ALL=C.UTF-8"});
  auto accepts = pack.records("sherpa_onnx", "accept");
  ASSERT_EQ(accepts.size(), 2u);
  // One record for each accept_waveform call, in call order: silence first, then the tone.
  EXPECT_EQ(accepts[0].samples, 24000);
  EXPECT_FALSE(accepts[0].loud);
  EXPECT_EQ(accepts[1].samples, 1000);
  EXPECT_TRUE(accepts[1].loud);
  EXPECT_EQ(accepts[1].sampleRate, 16000);
  EXPECT_EQ(pack.records("sherpa_onnx", "finish").size(), 1u);
}

struct EngineCase {
  const char* name;
  const char* engine;  // nullptr: no setting file
  bool pack;
  bool canUse;
};
void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }

// An empty fixture is enough: it ties the parameter type to the suite, and each case builds its
// own home.
class CanUseLocalTest : public ::testing::TestWithParam<EngineCase> {};

TEST_P(CanUseLocalTest, NeedsALocalEngineAndAReadyPack) {
  const EngineCase& c = GetParam();
  TempHome home;
  // A null engine leaves the setting unwritten, which is a different case from writing an empty
  // one.
  if (c.engine) home.setSetting("engine", c.engine);
  // Declared after home, so it is destroyed before the home it was built in.
  std::unique_ptr<FakeModelPack> pack;
  if (c.pack) pack = std::make_unique<FakeModelPack>(home);

  EXPECT_EQ(canUseLocal(), c.canUse);
}

// canUseLocal compares exactly, so " fallback\n" passes only because reading the setting trims it,
// while "Offline" fails on case. The rows without a pack show that the engine alone is not enough.
INSTANTIATE_TEST_SUITE_P(Table, CanUseLocalTest,
                         ::testing::Values(EngineCase{"OfflineWithPack", "offline", true, true},
                                           EngineCase{"FallbackWithPack", "fallback", true, true},
                                           EngineCase{"FallbackTrimmed", " fallback\n", true, true},
                                           EngineCase{"OfflineWithoutPack", "offline", false, false},
                                           EngineCase{"FallbackWithoutPack", "fallback", false, false},
                                           EngineCase{"GroqWithPack", "groq", true, false},
                                           EngineCase{"EmptyWithPack", "", true, false},
                                           EngineCase{"UnsetWithPack", nullptr, true, false},
                                           EngineCase{"CapitalisedWithPack", "Offline", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voxlet
