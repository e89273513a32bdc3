/*
 * Exercises the settings store against real files in a temporary home: trimming, the choice of
 * directory, modes, replacement, failed writes and files unfit to read. The tests prepare files
 * through TempHome or directly, call setting, save, config or readFile, and then look at the disk
 * itself. Environment variables, the file size limit and the signal action belong to the whole
 * process, so a test that changes one puts it back before it ends.
 */
#include "store/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "testing/harness.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// Gives the nine permission bits only, as the mask drops the file type. A failed stat gives -1,
// which equals no mode, so a missing file fails the comparison.
int modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

TEST(SettingsTest, ValuesAreTrimmedAndCompareExactly) {
  TempHome home;
  home.setSetting("chime", "on\n");
  home.setSetting("verify", "  On \t\n");
  EXPECT_EQ(setting("chime"), "on");
  // Only white space goes; case is kept, so this value would not pass a comparison with "on".
  EXPECT_EQ(setting("verify"), "On");
  EXPECT_EQ(setting("missing"), "");
}

TEST(SettingsTest, DirectoryFollowsXdgConfigHome) {
  TempHome home;
  EXPECT_EQ(config("engine"), home.path(".config/voxlet/engine"));
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  // A relative value gives no directory at all rather than the one under HOME, which is back once
  // the variable is unset.
  EXPECT_EQ(config("engine"), "");
  EXPECT_EQ(setting("engine"), "");
  EXPECT_EQ(save("engine", "groq").message(), "missing config directory");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(config("engine"), home.path(".config/voxlet/engine"));
}

TEST(SettingsTest, SaveCreatesPrivateDirectoriesAndFiles) {
  TempHome home;
  ASSERT_TRUE(save("journal/20260101T000000.000000001", "sealed").ok());
  EXPECT_EQ(modeOf(home.settings()), 0700);
  EXPECT_EQ(modeOf(home.settings() + "/journal"), 0700);
  EXPECT_EQ(modeOf(home.settings() + "/journal/20260101T000000.000000001"), 0600);
  EXPECT_EQ(home.read(".config/voxlet/journal/20260101T000000.000000001"), "sealed");

  // The second save meets an existing file, so this covers replacement where the first covered
  // creation.
  ASSERT_TRUE(save("journal/20260101T000000.000000001", "replaced").ok());
  EXPECT_EQ(home.read(".config/voxlet/journal/20260101T000000.000000001"), "replaced");
}

TEST(SettingsTest, FailedSaveLeavesOldContentAndNoTemporaryFile) {
  TempHome home;
  auto noTemporaryFile = [&] {
    for (const auto& e : fs::directory_iterator(home.settings()))
      EXPECT_NE(e.path().filename().string().rfind(".new-", 0), 0u) << e.path();
  };
  // The new value cannot be written in full: a file size limit below its
  // length (as a full disk would) fails the save part-way through.
  const std::string old = "  old value\n";
  ASSERT_TRUE(save("style", old).ok());
  struct sigaction ignore {}, saved {};
  // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write fail with an error that save can return.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  struct rlimit limit {}, before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  limit = before;
  // Only the soft limit is lowered; the hard limit stays, so the old value can be restored without
  // privileges.
  limit.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // 65536 bytes against a limit of 4096. The result is kept and checked only after the limit is
  // lifted, since the limit binds every file this process writes, test output included.
  Error failed = save("style", std::string(65536, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(home.read(".config/voxlet/style"), old);
  noTemporaryFile();

  // A directory where the file should go makes the rename fail.
  fs::create_directories(home.settings() + "/learned.txt/inner");
  EXPECT_FALSE(save("learned.txt", "new").ok());
  EXPECT_TRUE(fs::is_directory(home.settings() + "/learned.txt/inner"));
  noTemporaryFile();
}

TEST(SettingsTest, OddFilesReadWithoutHarm) {
  TempHome home;
  home.setSetting("empty", "");
  home.setSetting("binary", std::string("\xFF\xFE\0on", 5));
  // 8 MiB and a line feed is half of kMaxFileBytes, so it is read whole and loses just the line
  // feed.
  home.setSetting("huge", std::string(8 << 20, 'a') + "\n");
  EXPECT_EQ(setting("empty"), "");
  EXPECT_EQ(setting("binary"), std::string("\xFF\xFE\0on", 5));
  EXPECT_EQ(setting("huge").size(), size_t(8 << 20));
  fs::create_directories(home.settings() + "/adir");
  EXPECT_EQ(setting("adir"), "");
}

}  // namespace
}  // namespace voxlet

namespace voxlet {
namespace {

// A setting that is no plain file, or an absurdly large one, reads as unset
// at once: never a read that does not end or a daemon that fills memory.
TEST(SettingsTest, OnlyBoundedPlainFilesAreRead) {
  TempHome home;
  fs::create_directories(home.settings());
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"link to a device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
      {"fifo without a writer", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [](const std::string& p) { fs::create_directory(p); }},
      {"sparse file past the limit",
       [](const std::string& p) {
         std::ofstream(p) << "on";
         // Grows the file to 16777217 bytes, one past the limit, without writing the data. The
         // "on" at its start would show if a part were read.
         fs::resize_file(p, kMaxFileBytes + 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = home.settings() + "/chime";
    // Clears what the case before left under the same name; a link is removed itself, not its
    // target.
    fs::remove_all(path);
    c.make(path);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(setting("chime"), "");
    EXPECT_FALSE(readFile(path).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
  // A link to a plain file is still read.
  fs::remove_all(home.settings() + "/chime");
  home.write("elsewhere", "off\n");
  fs::create_symlink(home.path("elsewhere"), home.settings() + "/chime");
  EXPECT_EQ(setting("chime"), "off");
}

}  // namespace
}  // namespace voxlet
