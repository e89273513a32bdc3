#include "recognition/localpack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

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

enum class Python { kPresent, kMissing, kDangling, kNotExecutable };

struct PackCase {
  const char* name;
  Python python;
  bool model;
  bool ready;
};

class LocalReadyTest : public ::testing::TestWithParam<PackCase> {};

TEST_P(LocalReadyTest, NeedsInterpreterAndModel) {
  const PackCase& c = GetParam();
  TempHome home;
  const std::string dir = home.path(".local/share/voxlet/offline");
  fs::create_directories(dir + "/venv/bin");
  switch (c.python) {
    case Python::kPresent:
      fs::create_symlink("/usr/bin/python3", dir + "/venv/bin/python");
      break;
    case Python::kMissing:
      break;
    case Python::kDangling:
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

TEST(LocalReadyTest, NoPackWithoutHome) {
  TempHome home;
  FakeModelPack pack(home);
  ASSERT_TRUE(localReady());

  // A pack relative to the working directory is never used, even when one
  // is there.
  const std::string oldCwd = fs::current_path();
  fs::current_path(home.root());
  ::unsetenv("HOME");
  EXPECT_TRUE(fs::exists(localDir() + "/venv/bin/python"));
  EXPECT_FALSE(localReady());
  ::setenv("HOME", "", 1);
  EXPECT_FALSE(localReady());
  fs::current_path(oldCwd);
}

TEST(LocalReadyTest, TheFakePackIsReady) {
  TempHome home;
  FakeModelPack pack(home);
  EXPECT_EQ(pack.dir(), localDir());
  EXPECT_TRUE(localReady());
  pack.removeWhisperModel();
  EXPECT_FALSE(localReady());
}

struct EngineCase {
  const char* name;
  const char* engine;  // nullptr: no setting file
  bool pack;
  bool canUse;
};

class CanUseLocalTest : public ::testing::TestWithParam<EngineCase> {};

TEST_P(CanUseLocalTest, NeedsALocalEngineAndAReadyPack) {
  const EngineCase& c = GetParam();
  TempHome home;
  if (c.engine) home.setSetting("engine", c.engine);
  std::unique_ptr<FakeModelPack> pack;
  if (c.pack) pack = std::make_unique<FakeModelPack>(home);

  EXPECT_EQ(canUseLocal(), c.canUse);
}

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
