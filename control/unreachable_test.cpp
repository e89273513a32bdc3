// A key binding that finds no daemon: the client, run without a terminal as
// a compositor runs it, tells the user on the desktop why (the daemon's last
// start-up error) and what to do, at most once every few seconds; run from a
// terminal it only prints the error there. The real executable throughout,
// with notify-send and secret-tool stand-ins.
#include "control/unreachable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "testing/daemon_world.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::StandIns;
using testing::TempHome;

const char* kKey = "gsk_unreachable_test_3Kd9";
const char* kKeyring = "voxlet could not start: unlock your Groq dictation keyring entry. "
                       "See man voxlet, then run: systemctl --user restart voxlet";
const char* kNotRunning = "voxlet is not running. Start it: systemctl --user start voxlet (see man voxlet)";

using ClientRun = testing::Client;

class UnreachableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin.install("notify-send");
    bin.install("secret-tool");  // no key in the keyring
    ::setenv("VOXLET_NO_HUD", "1", 1);
  }
  void TearDown() override { ::unsetenv("VOXLET_NO_HUD"); }

  std::string socketPath() const { return home.path("run/voxlet.sock"); }

  // `shell` run by sh with the executable as $0; its output, then its status.
  ClientRun sh(const std::string& shell, std::chrono::milliseconds limit = 15s) const {
    return testing::runClient(shell, {VOXLET_BINARY}, limit);
  }

  // As a compositor's binding runs it: in the desktop session, in a
  // process session of its own, with no controlling terminal.
  ClientRun bound(const std::string& word) const {
    return sh("WAYLAND_DISPLAY=wayland-1 setsid -w \"$0\" " + word + " </dev/null");
  }
  // As a user in a terminal of the desktop runs it: on a pseudo-terminal.
  ClientRun inTerminal(const std::string& word) const {
    return sh("WAYLAND_DISPLAY=wayland-1 script -qec \"\\\"$0\\\" " + word + "\" /dev/null </dev/null");
  }
  // With no terminal and no desktop either (a script, a test, a service).
  ClientRun headless(const std::string& word) const {
    return sh("unset WAYLAND_DISPLAY; setsid -w \"$0\" " + word + " </dev/null");
  }

  std::vector<std::string> notifications() const {
    std::vector<std::string> texts;
    for (const auto& call : bin.calls("notify-send"))
      if (!call.argv.empty()) texts.push_back(call.argv.back());
    return texts;
  }

  // Moves the last notification's stamp back, as if the quiet time had passed.
  void quietTimePasses() const {
    std::string stamp = socketPath() + ".told";
    fs::last_write_time(stamp, fs::last_write_time(stamp) - std::chrono::seconds(kUnreachableQuietSeconds + 1));
  }

  TempHome home;
  StandIns bin{home};
};

TEST_F(UnreachableTest, AFirstRunWithoutAKeySaysWhyWhereTheUserLooks) {
  // The daemon cannot start: its error is printed and kept.
  ClientRun daemon = sh("unset GROQ_API_KEY; \"$0\" serve");
  EXPECT_EQ(daemon.out, "unlock your Groq dictation keyring entry\n");
  EXPECT_EQ(daemon.status, 1);
  EXPECT_EQ(home.read("run/voxlet.sock.error"), "unlock your Groq dictation keyring entry\n");
  struct stat st {};
  ASSERT_EQ(::stat(startupErrorPath(socketPath()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // From a terminal: the error there, and nothing on the desktop; with no
  // desktop at all: nowhere to show it.
  ClientRun typed = inTerminal("toggle");
  EXPECT_EQ(typed.status, 1);
  EXPECT_NE(typed.out.find("voxlet.sock"), std::string::npos) << typed.out;
  EXPECT_EQ(headless("toggle").status, 1);
  EXPECT_TRUE(notifications().empty());

  // The bound key: one notification with the reason and what to do.
  ClientRun pressed = bound("toggle");
  EXPECT_EQ(pressed.status, 1);
  EXPECT_NE(pressed.out.find("voxlet.sock"), std::string::npos) << pressed.out;
  auto calls = bin.calls("notify-send");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"notify-send", "-u", "critical", "-h",
                                                     "string:x-canonical-private-synchronous:voxlet", "voxlet",
                                                     kKeyring}));

  // Pressed again and again at once, or released (push-to-talk): once.
  for (const char* word : {"toggle", "start", "stop"}) EXPECT_EQ(bound(word).status, 1);
  EXPECT_EQ(notifications().size(), 1u);

  // Once the quiet time has passed, the next press says it again.
  quietTimePasses();
  EXPECT_EQ(bound("toggle").status, 1);
  EXPECT_EQ(notifications(), (std::vector<std::string>{kKeyring, kKeyring}));
}

TEST_F(UnreachableTest, ADaemonThatStartedForgetsTheErrorAndAStoppedOneIsNotRunning) {
  home.write("run/voxlet.sock.error", "unlock your Groq dictation keyring entry\n", 0600);
  // A daemon that serves.
  ::setenv("GROQ_API_KEY", kKey, 1);
  auto daemon = Child::start(Context::background(), {{VOXLET_BINARY, "serve"}}, Child::Pipes{});
  ::unsetenv("GROQ_API_KEY");
  ASSERT_TRUE(daemon.ok()) << daemon.err.message();
  EXPECT_TRUE(testing::eventually([&] { return sh("\"$0\" status").out == "idle\n"; }));
  EXPECT_FALSE(home.exists("run/voxlet.sock.error"));
  EXPECT_EQ(bound("status").out, "idle\n");  // a daemon that answers: no notification
  daemon.value->kill();
  daemon.value->wait();

  // Killed with its socket left behind: refused, and nothing kept to tell.
  ASSERT_TRUE(home.exists("run/voxlet.sock"));
  EXPECT_EQ(bound("toggle").status, 1);
  // Never started here at all: no socket.
  TempHome fresh;
  StandIns freshBin(fresh);
  freshBin.install("notify-send");
  ClientRun none = bound("toggle");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(notifications(), (std::vector<std::string>{kNotRunning}));
  EXPECT_EQ(freshBin.calls("notify-send").size(), 1u);
  EXPECT_EQ(freshBin.calls("notify-send")[0].argv.back(), kNotRunning);
}

TEST_F(UnreachableTest, ALinkInPlaceOfTheKeptErrorIsReplacedNotFollowed) {
  // The kept error is written through a new file and a rename; a link placed
  // where it goes is replaced, never written through.
  std::string target = home.path("elsewhere");
  home.write("elsewhere", "untouched");
  fs::create_symlink(target, startupErrorPath(socketPath()));
  ClientRun daemon = sh("unset GROQ_API_KEY; \"$0\" serve");
  EXPECT_EQ(daemon.status, 1);
  EXPECT_EQ(home.read("elsewhere"), "untouched");
  EXPECT_FALSE(fs::is_symlink(startupErrorPath(socketPath())));
  EXPECT_EQ(home.read("run/voxlet.sock.error"), "unlock your Groq dictation keyring entry\n");
}

}  // namespace
}  // namespace voxlet
