// The overlay program's side: launching the quickshell stand-in, its
// connection, restarts and giving up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "overlay/overlay.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The tests need a session only as an identity, so kA is the address of a single byte and no
// Session exists behind it. Code that is given kA may compare or store the pointer but must not
// read through it.
alignas(8) char sessionA;
const Session* const kA = reinterpret_cast<const Session*>(&sessionA);

// A line feed at the end adds no empty element: "a\nb\n" gives two lines and an empty log gives
// none, so the size of the result counts the lines written.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Signal 0 delivers nothing and only asks whether the pid exists. A killed child that nobody has
// waited for still exists as a zombie, so true means it was reaped as well.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv(), which may invalidate the pointer from getenv().
    // had_ keeps a variable that was unset apart from one that was empty, so the destructor
    // restores either state.
    const char* old = std::getenv(name);
    if (old) old_ = old;
    had_ = old != nullptr;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_.c_str(), old_.c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

class LaunchTest : public ::testing::Test {
 protected:
  LaunchTest() {
    ::unsetenv("VOXLET_NO_HUD");
    bins_.install("quickshell");
    bins_.install("notify-send");
    bins_.install("pw-play");
    home_.write(".local/share/voxlet/ui/shell.qml", "// the overlay page\n");
  }
  ~LaunchTest() override {
    // The overlay goes first, as it can still ask for notifications. The wait then lets running
    // feedback programs finish while home_ and bins_, which they use, still exist.
    overlay_.reset();
    eventually([] { return feedbackTasksRunning() == 0; });
  }

  void launch() {
    // The new overlay is built before the assignment destroys an old one. A test that launches
    // repeatedly therefore resets overlay_ itself, or two would be alive for a moment.
    overlay_ = std::make_unique<Overlay>(timings_);
    overlay_->launch(socket_);
  }

  // Waits until the overlay program holds the connection (it has received
  // its first line) and gives what it has received.
  bool connected() {
    return eventually([&] { return !bins_.log("quickshell.lines").empty(); });
  }
  std::vector<std::string> received() { return splitLines(bins_.log("quickshell.lines")); }
  // Each run's arguments.
  std::vector<std::vector<std::string>> runs() {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : bins_.calls("quickshell")) out.push_back(call.argv);
    return out;
  }
  std::vector<pid_t> pids() {
    std::vector<pid_t> out;
    for (const auto& p : splitLines(bins_.log("quickshell.pids"))) out.push_back(std::stoi(p));
    return out;
  }
  // The texts notify-send was asked to show.
  std::vector<std::string> notified() {
    // notify() and chime() raise the counter before they return, so once it is 0 the log is
    // complete and an empty result means that nothing was sent.
    EXPECT_TRUE(eventually([] { return feedbackTasksRunning() == 0; }));
    std::vector<std::string> texts;
    for (const auto& call : bins_.calls("notify-send")) {
      EXPECT_EQ(call.argv.size(), 7u);
      EXPECT_EQ(std::vector<std::string>(call.argv.begin(), call.argv.begin() + 6),
                (std::vector<std::string>{"notify-send", "-t", "1700", "-h",
                                          "string:x-canonical-private-synchronous:voxlet", "Mossvale XP"}));
      texts.push_back(call.argv.back());
    }
    return texts;
  }
  void clearLog(const std::string& program) {
    ::unlink((bins_.logDir() + "/" + program).c_str());
    ::unlink((bins_.logDir() + "/" + program + ".count").c_str());
  }

  // The order of these members matters: bins_ and socket_ are built from home_, and overlay_,
  // declared last, is destroyed before what it relies on.
  testing::TempHome home_;
  testing::StandIns bins_{home_};
  std::string socket_ = home_.path("run/voxlet.sock.hud");
  OverlayTimings timings_{10ms, 100ms, 5000ms, 50ms};
  std::unique_ptr<Overlay> overlay_;
};

TEST_F(LaunchTest, ProgramGetsTheCurrentLineAndEveryUpdate) {
  ScopedEnv stale("VOXLET_HUD_SOCKET", "/nonexistent/hud");  // replaced, not doubled
  launch();
  ASSERT_TRUE(connected());
  EXPECT_EQ(runs(), (std::vector<std::vector<std::string>>{
                        {"quickshell", "-p", home_.path(".local/share/voxlet/ui/shell.qml")}}));

  overlay_->start(kA);
  // setTarget() sends no line of its own; the target travels with the next update. The line on
  // connecting, start() and update() therefore make exactly three.
  overlay_->setTarget(kA, "App");
  EXPECT_TRUE(overlay_->update(kA, "listening", 0.25));
  EXPECT_TRUE(eventually([&] { return received().size() == 3; }));
  EXPECT_EQ(received(), (std::vector<std::string>{
                            R"({"stage":"idle","level":0.000,"target":"","engine":"","ms":0,"pending":false})",
                            R"({"stage":"starting","level":0.000,"target":"","engine":"","ms":0,"pending":false})",
                            R"({"stage":"listening","level":0.250,"target":"App","engine":"","ms":0,"pending":false})",
                        }));
}

TEST_F(LaunchTest, ShownOutcomesAreNotifiedOnlyWhenTheyNeedIt) {
  // The message decides the stage, and together with the engine the notification: "Copied to
  // clipboard" from Fallback gives stage "copied" and gains the offline suffix, while "Captured"
  // from the same engine stays silent.
  struct Case {
    const char* message;
    const char* engine;
    const char* stage;
    const char* notified;  // "" for none
  } cases[] = {
      {"Typed", "Groq", "done", ""},
      {"Captured", "Fallback", "idle", ""},
      {"Typed with basic cleanup", "Groq", "done", "Typed with basic cleanup"},
      {"Copied to clipboard", "Fallback", "copied", "Copied to clipboard \xC2\xB7 offline fallback"},
      {"Cancelled", "", "idle", "Cancelled"},
      {"No speech detected", "Groq", "error", "No speech detected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The old program must be gone before its log is removed. Lines left from the previous case
    // would make connected() true before the new program has connected.
    overlay_.reset();
    ::unlink(home_.path("log/quickshell.lines").c_str());
    clearLog("notify-send");
    launch();
    ASSERT_TRUE(connected());
    overlay_->start(kA);
    // Without an engine recognized() is not called, so the expected line keeps an empty engine and
    // 0 ms instead of 900.
    if (*c.engine) overlay_->recognized(kA, c.engine, 900);
    overlay_->end(c.message, false);
    std::string last = std::string(R"({"stage":")") + c.stage + R"(","level":0.000,"target":"","engine":")" +
                       c.engine + R"(","ms":)" + (*c.engine ? "900" : "0") + R"(,"pending":false})";
    EXPECT_TRUE(eventually([&] {
      auto got = received();
      return std::find(got.begin(), got.end(), last) != got.end();
    }));
    std::vector<std::string> expected;
    if (*c.notified) expected.push_back(c.notified);
    EXPECT_EQ(notified(), expected);
  }
}

TEST_F(LaunchTest, ProgramIsRestartedAfterItExits) {
  bins_.put("quickshell.after", "1");  // each run takes one line and exits
  launch();
  // Three runs show that a restart is itself followed by another. The counts are lower bounds
  // because restarts go on during the check.
  ASSERT_TRUE(eventually([&] { return runs().size() >= 3 && received().size() >= 3; }));
  for (const auto& line : received())
    EXPECT_EQ(line, R"({"stage":"idle","level":0.000,"target":"","engine":"","ms":0,"pending":false})");
}

TEST_F(LaunchTest, ProgramThatStopsConnectingIsKilledAndNotStartedAgain) {
  // Room for the stand-in's start on a busy machine: a first run that misses
  // the deadline is given up, and the third run would never come.
  timings_.acceptDeadline = 1500ms;
  bins_.put("quickshell.after", "1");
  // The suffix limits the switch to the third run: two runs take a line each and exit, the third
  // starts but never connects. That gives three pids but only two received lines.
  bins_.put("quickshell.noconnect.3", "");
  launch();
  ASSERT_TRUE(eventually([&] { return pids().size() == 3; }));
  pid_t third = pids()[2];
  EXPECT_TRUE(eventually([&] { return processGone(third); }));
  // A fourth run would follow within a restart pause and a start-up.
  EXPECT_FALSE(eventually([&] { return runs().size() > 3; }, 20 * timings_.restartPause));
  EXPECT_EQ(received().size(), 2u);
  // An overlay that has given up still accepts calls; update() returns false because no program
  // can take the line.
  overlay_->start(kA);
  EXPECT_FALSE(overlay_->update(kA, "listening", 0.5));
}

TEST_F(LaunchTest, ProgramThatNeverConnectsOrExitsAtOnceIsGivenUp) {
  // Each round removes its switch at the end, otherwise the second would run with both and not
  // test an immediate exit by itself.
  for (const char* sw : {"quickshell.noconnect", "quickshell.exit"}) {
    SCOPED_TRACE(sw);
    overlay_.reset();
    clearLog("quickshell");
    ::unlink(home_.path("log/quickshell.pids").c_str());
    bins_.put(sw, "0");
    timings_.acceptDeadline = 300ms;
    launch();
    ASSERT_TRUE(eventually([&] { return pids().size() == 1; }));
    pid_t first = pids()[0];
    EXPECT_TRUE(eventually([&] { return processGone(first); }));
    EXPECT_FALSE(eventually([&] { return runs().size() > 1; }, 20 * timings_.restartPause));
    // With a connected program "Typed" is not notified, as the outcome table above shows. With
    // none to display it, even this plain success has to go out as a notification.
    overlay_->end("Typed", false);
    EXPECT_EQ(notified(), std::vector<std::string>{"Typed"});
    ::unlink((bins_.logDir() + "/" + sw).c_str());
    clearLog("notify-send");
  }
}

TEST_F(LaunchTest, ProgramThatStopsReadingIsDropped) {
  bins_.put("quickshell.stall", "");
  launch();
  overlay_->start(kA);
  // launch() does not wait for the program to connect, so the update is repeated until one gets
  // through.
  ASSERT_TRUE(eventually([&] { return overlay_->update(kA, "listening", 0.5); }));
  // Its socket buffer fills; the line that does not fit drops the connection.
  int updates = 0;
  while (updates < 100000 && overlay_->update(kA, "listening", 0.5)) ++updates;
  // The cap ends the loop even if no update ever fails; reaching it means the full connection was
  // not dropped.
  EXPECT_LT(updates, 100000);
  EXPECT_FALSE(overlay_->update(kA, "listening", 0.5));  // no connection any more
  EXPECT_EQ(runs().size(), 1u);  // replaced only when the program exits
}

TEST_F(LaunchTest, DestroyingKillsTheProgram) {
  launch();
  ASSERT_TRUE(connected());
  auto started = pids();
  ASSERT_EQ(started.size(), 1u);
  overlay_.reset();
  // Checked once, without eventually(): the destructor has to kill and reap the program before it
  // returns.
  EXPECT_TRUE(processGone(started[0]));
}

TEST_F(LaunchTest, DestroyingStopsAWaitForTheProgram) {
  bins_.put("quickshell.noconnect", "");
  timings_.acceptDeadline = 60s;  // a destructor that waited for it would hang the test
  launch();
  // A logged pid shows that the program is running, so the reset below interrupts the wait for its
  // connection and not an earlier step.
  ASSERT_TRUE(eventually([&] { return pids().size() == 1; }));
  pid_t pid = pids()[0];
  overlay_.reset();
  EXPECT_TRUE(processGone(pid));
}

TEST_F(LaunchTest, NoHudStartsNothingAndPlaysNothing) {
  ScopedEnv noHud("VOXLET_NO_HUD", "1");
  launch();
  chime("on");
  overlay_->start(kA);
  EXPECT_FALSE(overlay_->update(kA, "listening", 0.5));
  // A chime would be counted before chime() returned, so after this wait an empty pw-play log
  // cannot be a matter of timing.
  EXPECT_TRUE(eventually([] { return feedbackTasksRunning() == 0; }));
  EXPECT_FALSE(home_.exists("run/voxlet.sock.hud"));
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(bins_.calls("pw-play").empty());
}

TEST_F(LaunchTest, OtherNoHudValuesStillRunTheOverlay) {
  // Only the exact value "1" turns the overlay and the cues off; "true" counts as if the variable
  // were unset.
  ScopedEnv noHud("VOXLET_NO_HUD", "true");
  launch();
  EXPECT_TRUE(connected());
  chime("on");
  EXPECT_TRUE(eventually([] { return feedbackTasksRunning() == 0; }));
  auto played = bins_.calls("pw-play");
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].argv, (std::vector<std::string>{"pw-play", home_.path(".local/share/voxlet/ui/on.wav")}));
}

TEST_F(LaunchTest, MissingPageStartsNothing) {
  ::unlink(home_.path(".local/share/voxlet/ui/shell.qml").c_str());
  launch();
  // Without the page launch() leaves no socket behind either, so a missing page has to be noticed
  // before one is made or the socket removed again.
  EXPECT_FALSE(home_.exists("run/voxlet.sock.hud"));
  EXPECT_TRUE(runs().empty());
}

TEST_F(LaunchTest, StaleSocketFileIsReplacedByAPrivateOne) {
  // An ordinary file at this path would make bind() fail with "address in use", so the overlay has
  // to remove it first.
  home_.write("run/voxlet.sock.hud", "left over");
  mode_t oldMask = ::umask(0);  // the socket's mode must not depend on the daemon's umask
  launch();
  ::umask(oldMask);
  EXPECT_TRUE(connected());
  struct stat st;
  // lstat() looks at the path itself, so a symbolic link to a socket would not pass. With the
  // umask at 0 nothing is masked away, and the mode 0600 must come from the overlay's own code.
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace voxlet
