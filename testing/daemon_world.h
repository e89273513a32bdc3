// A world around the real daemon, for tests and benchmarks: stand-in desktop
// programs in a temporary HOME, the fake cloud, and `voxlet serve` started
// from the binary and driven by the real client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "testing/fake_cloud.h"
#include "testing/harness.h"

namespace voxlet::testing {

inline constexpr const char* kDaemonKey = "gsk_test_Zq7Kx2VbN4mP9rT1";
// The focused window the compositor stand-in reports: an editor, pid 4242.
inline constexpr const char* kEditorWindow = R"({"address":"0xe1","class":"gedit","title":"notes.txt","pid":4242})";
inline constexpr const char* kDaemonSentence = "The numbers look good overall.";

// Which stand-ins the desktop around the daemon gets.
struct DaemonOptions {
  // Programs given the logging stand-in of testing/standins.
  std::vector<std::string> standIns = {"ydotool",  "notify-send", "pw-record", "pw-play",
                                       "wpctl",    "secret-tool", "quickshell"};
  // Quick shell stand-ins for the compositor, typing and the clipboard,
  // where the daemon allows only half a second, so that a busy machine
  // cannot miss the deadline: hyprctl prints "hyprctl.window", wtype appends
  // what it is given to "typed" (and exits with "wtype.exit", 0 without),
  // wl-copy writes "clipboard", all in the stand-in log directory.
  bool quickDesktop = true;
  // Programs that only exit 0.
  std::vector<std::string> silent;
  // The overlay program is started; without, VOXLET_NO_HUD is set.
  bool overlay = false;
  // What the fake cloud's transcription answers.
  std::string transcript = kDaemonSentence;

  // Every desktop program the logging stand-in, the compositor, typing and
  // clipboard ones too, with `transcript` as the cloud's.
  static DaemonOptions logged(std::string transcript);
};

// What a client printed (standard output and standard error) and its exit
// status.
struct Client {
  std::string out;
  int status = -1;
};

// Runs `script` with sh, `args` as $0, $1 ..., standard error joined to
// standard output, within `limit`.
Client runClient(const std::string& script, const std::vector<std::string>& args, std::chrono::milliseconds limit);

// A temporary HOME, for a world that lives in its owner: the owner derives
// from this before DaemonWorld, so that HOME outlives the world.
struct DaemonHome {
  TempHome home;
};

class DaemonWorld {
 public:
  explicit DaemonWorld(const TempHome& home, DaemonOptions options = {});
  ~DaemonWorld();
  DaemonWorld(const DaemonWorld&) = delete;
  DaemonWorld& operator=(const DaemonWorld&) = delete;

  // Starts `voxlet serve` with `timings` as VOXLET_TEST_TIMINGS and `key` as
  // GROQ_API_KEY, its output appended to "daemon.out" in HOME. `wrapper`
  // runs the binary (under a limit, as another user) after the shell ran
  // `before`; `as` is the user the clients of voxlet() run as (0: this one).
  // True once the daemon answers `status` with "idle".
  bool startDaemon(const std::string& wrapper = "", uid_t as = 0, const std::string& before = "");
  // Kills the daemon (a stopped one is woken first) and waits for it.
  void stopDaemon();
  bool running() const { return daemon != nullptr; }

  std::string socketPath() const { return home_.path("run/voxlet.sock"); }
  // Gives HOME and everything in it to `uid`.
  void giveHomeTo(uid_t uid) const;
  // `voxlet WORD`, run by the client user; within 20 s.
  Client voxlet(const std::string& word) const;
  // A connection to the control socket; invalid when refused.
  Fd connect() const;
  // Everything read from `fd` until end of file.
  static std::string answer(int fd);
  std::string typed() const { return bin.log("typed"); }

 private:
  const TempHome& home_;  // first: the stand-ins live in it

 public:
  StandIns bin{home_};
  FakeCloud cloud;
  std::string timings = "pending=30000";  // VOXLET_TEST_TIMINGS of the daemon
  std::string key = kDaemonKey;           // its GROQ_API_KEY
  std::string binary = VOXLET_BINARY;     // the program started as the daemon
  std::unique_ptr<Child> daemon;          // the running daemon, or null

 private:
  bool overlay_;
  uid_t as_ = 0;
};

// A user id of its own for each test process, so that limits on a user's
// processes never meet another test's.
uid_t otherUser();

}  // namespace voxlet::testing
