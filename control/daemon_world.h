// A test world around the real daemon: a temporary HOME, quick stand-in
// desktop programs, the fake cloud and `voxlet serve` started from the
// binary, driven by the real client.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "base/process.h"
#include "testing/fake_cloud.h"
#include "testing/harness.h"

namespace voxlet {

namespace daemon_world {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeCloud;
using testing::Reply;
using testing::StandIns;
using testing::TempHome;

inline constexpr const char* kKey = "gsk_test_Zq7Kx2VbN4mP9rT1";
inline constexpr const char* kEditor = R"({"address":"0xe1","class":"gedit","title":"notes.txt","pid":4242})";
inline constexpr const char* kSentence = "The numbers look good overall.";

// A user id of its own for each test process, so that limits on a user's
// processes never meet another test's.
inline uid_t otherUser() { return 61000 + static_cast<uid_t>(::getpid() % 4000); }

struct Client {
  std::string out;  // standard output and standard error
  int status = -1;
};

class DaemonWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ydotool", "notify-send", "pw-record", "pw-play", "wpctl", "secret-tool", "quickshell"})
      bin.install(name);
    // Quick shell stand-ins where the daemon allows only half a second, so
    // that a busy machine cannot fail the tests; the text typed or copied
    // is kept as it came.
    bin.script("hyprctl", "exec /bin/cat \"$VOXLET_STANDIN_LOG/hyprctl.window\"");
    bin.script("wtype", "/bin/cat >> \"$VOXLET_STANDIN_LOG/typed\"\nexit $(/bin/cat \"$VOXLET_STANDIN_LOG/wtype.exit\" 2>/dev/null || echo 0)");
    bin.script("wl-copy", "exec /bin/cat > \"$VOXLET_STANDIN_LOG/clipboard\"");
    bin.put("hyprctl.window", kEditor);
    bin.put("pw-record.pcm", testing::speechLikePcm(9600));
    cloud.answer("audio/transcriptions", Reply::transcript(kSentence));
    ::setenv("VOXLET_NO_HUD", "1", 1);
  }

  void TearDown() override {
    if (daemon_) {
      ::kill(daemon_->pid(), SIGCONT);
      daemon_.reset();
    }
    EXPECT_EQ(home.read("daemon.out"), "");
    ::unsetenv("VOXLET_NO_HUD");
  }

  std::string socketPath() const { return home.path("run/voxlet.sock"); }

  // Stops the daemon and waits until every thread of it has stopped.
  void freeze() const {
    ASSERT_EQ(::kill(daemon_->pid(), SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] {
      for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(daemon_->pid()) + "/task")) {
        std::ifstream in(t.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'T') return false;
      }
      return true;
    }));
  }

  // `wrapper` runs the binary (under a limit, as another user), after the
  // shell ran `before`; `as` is the user the clients of voxlet() run as (0:
  // this one).
  void startDaemon(const std::string& wrapper = "", uid_t as = 0, const std::string& before = "") {
    as_ = as;
    if (as != 0) giveHomeTo(as);
    std::string cmd = before + " VOXLET_TEST_TIMINGS=" + timings + " GROQ_API_KEY=" + std::string(kKey) + " exec " + wrapper +
                      " \"" + VOXLET_BINARY + "\" serve >>\"" + home.path("daemon.out") + "\" 2>&1";
    auto started = Child::start(Context::background(), {{"sh", "-c", cmd}}, Child::Pipes{});
    ASSERT_TRUE(started.ok()) << started.err.message();
    daemon_ = std::move(started.value);
    ASSERT_TRUE(eventually([&] { return voxlet("status").out == "idle\n"; })) << home.read("daemon.out");
  }

  void giveHomeTo(uid_t uid) const {
    for (const auto& e : fs::recursive_directory_iterator(home.root())) ::lchown(e.path().c_str(), uid, uid);
    ::lchown(home.root().c_str(), uid, uid);
  }

  std::string asUser() const {
    if (as_ == 0) return "";
    return "setpriv --reuid=" + std::to_string(as_) + " --regid=" + std::to_string(as_) + " --clear-groups ";
  }

  Client voxlet(const std::string& word) const {
    Ctx ctx = Context::withTimeout(Context::background(), 20s);
    auto res = runProcess(ctx, {{"sh", "-c", asUser() + "\"$0\" \"$1\" 2>&1; echo \"[exit $?]\"", VOXLET_BINARY, word}});
    Client c;
    size_t mark = res.output.rfind("[exit ");
    if (mark == std::string::npos) return c;
    c.out = res.output.substr(0, mark);
    c.status = std::atoi(res.output.c_str() + mark + 6);
    return c;
  }

  Fd connect() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socketPath().copy(addr.sun_path, sizeof addr.sun_path - 1);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
    return fd;
  }

  static std::string answer(int fd) {
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  }

  // Starts a recording and waits until the recorder has written its whole
  // tone.
  void record() {
    fs::remove(fs::path(bin.logDir()) / "pw-record.written");
    ASSERT_EQ(voxlet("start").out, "listening\n");
    ASSERT_TRUE(eventually([&] { return !bin.log("pw-record.written").empty(); })) << bin.log("notify-send");
  }

  std::string typed() const { return bin.log("typed"); }

  TempHome home;
  StandIns bin{home};
  FakeCloud cloud;
  std::unique_ptr<Child> daemon_;
  uid_t as_ = 0;
  std::string timings = "pending=30000";  // VOXLET_TEST_TIMINGS of the daemon
};

}  // namespace daemon_world

using daemon_world::DaemonWorld;

}  // namespace voxlet
