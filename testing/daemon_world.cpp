#include "testing/daemon_world.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace voxlet::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

DaemonWorld::DaemonWorld(const TempHome& home, DaemonOptions options) : home_(home), overlay_(options.overlay) {
  for (const auto& name : options.standIns) bin.install(name);
  if (options.quickDesktop) {
    bin.script("hyprctl", "exec /bin/cat \"$VOXLET_STANDIN_LOG/hyprctl.window\"");
    bin.script("wtype", "/bin/cat >> \"$VOXLET_STANDIN_LOG/typed\"\n"
                        "exit $(/bin/cat \"$VOXLET_STANDIN_LOG/wtype.exit\" 2>/dev/null || echo 0)");
    bin.script("wl-copy", "exec /bin/cat > \"$VOXLET_STANDIN_LOG/clipboard\"");
  }
  for (const auto& name : options.silent) bin.script(name, "exit 0");
  bin.put("hyprctl.window", kEditorWindow);
  // 0.6 s of speech-like sound; then the recorder goes quiet until killed.
  bin.put("pw-record.pcm", speechLikePcm(9600));
  cloud.answer("audio/transcriptions", Reply::transcript(options.transcript));
  if (overlay_)
    ::unsetenv("VOXLET_NO_HUD");
  else
    ::setenv("VOXLET_NO_HUD", "1", 1);
}

DaemonWorld::~DaemonWorld() {
  stopDaemon();
  if (!overlay_) ::unsetenv("VOXLET_NO_HUD");
}

bool DaemonWorld::startDaemon(const std::string& wrapper, uid_t as, const std::string& before) {
  // Set before the polling below, because voxlet("status") already has to run as this user.
  as_ = as;
  if (as != 0) giveHomeTo(as);
  // `before` is pasted straight in front of the assignments, so it must bring its own separator,
  // such as a final ";". `timings` and `key` are unquoted and must hold no spaces or shell
  // characters. exec replaces the shell, so a signal to the child's pid does not stop at a waiting
  // sh.
  std::string cmd = before + " VOXLET_TEST_TIMINGS=" + timings + " GROQ_API_KEY=" + key + " exec " + wrapper +
                    " \"" + binary + "\" serve >>\"" + home_.path("daemon.out") + "\" 2>&1";
  auto started = Child::start(Context::background(), {{"sh", "-c", cmd}}, Child::Pipes{});
  if (!started.ok()) return false;
  daemon = std::move(started.value);
  return eventually([&] { return voxlet("status").out == "idle\n"; });
}

void DaemonWorld::stopDaemon() {
  // A fixture's TearDown() and then the destructor both come here; the second call finds null.
  if (!daemon) return;
  ::kill(daemon->pid(), SIGCONT);
  daemon.reset();
}

void DaemonWorld::giveHomeTo(uid_t uid) const {
  // lchown changes a symbolic link itself, not its target. The iterator leaves out the root, which
  // therefore gets its own call.
  for (const auto& e : fs::recursive_directory_iterator(home_.root())) ::lchown(e.path().c_str(), uid, uid);
  ::lchown(home_.root().c_str(), uid, uid);
}

DaemonOptions DaemonOptions::logged(std::string transcript) {
  DaemonOptions o;
  o.standIns = {"hyprctl", "wtype", "ydotool", "wl-copy", "notify-send", "pw-record",
                "pw-play", "wpctl", "secret-tool", "quickshell", "python"};
  o.quickDesktop = false;
  o.transcript = std::move(transcript);
  return o;
}

Client runClient(const std::string& script, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  Ctx ctx = Context::withTimeout(Context::background(), limit);
  std::vector<std::string> argv = {"sh", "-c", script + " 2>&1; echo \"[exit $?]\""};
  argv.insert(argv.end(), args.begin(), args.end());
  auto res = runProcess(ctx, {std::move(argv)});
  Client c;
  // Searching from the end skips any "[exit " the client printed itself. Output "idle\n[exit 0]\n"
  // gives out "idle\n" and status 0; without a mark the status stays -1.
  size_t mark = res.output.rfind("[exit ");
  if (mark == std::string::npos) return c;
  c.out = res.output.substr(0, mark);
  c.status = std::atoi(res.output.c_str() + mark + 6);
  return c;
}

Client DaemonWorld::voxlet(const std::string& word) const {
  std::string asUser;
  if (as_ != 0)
    asUser = "setpriv --reuid=" + std::to_string(as_) + " --regid=" + std::to_string(as_) + " --clear-groups ";
  return runClient(asUser + "\"$0\" \"$1\"", {VOXLET_BINARY, word}, 20s);
}

Fd DaemonWorld::connect() const {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy() adds no terminator; the zeroed struct and the "- 1" keep the last byte NUL.
  socketPath().copy(addr.sun_path, sizeof addr.sun_path - 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  return fd;
}

std::string DaemonWorld::answer(int fd) {
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

uid_t otherUser() { return 61000 + static_cast<uid_t>(::getpid() % 4000); }

}  // namespace voxlet::testing
