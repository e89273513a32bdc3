#include "control/cli.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "base/fd.h"
#include "base/process.h"
#include "cloud/network.h"
#include "control/daemon.h"
#include "control/help.h"
#include "control/unreachable.h"
#include "doctor/doctor.h"
#include "studio/launch.h"
#include "base/paths.h"
#include "base/unix_socket.h"

namespace voxlet {

namespace {

// The client's clock for its deadlines: the monotonic clock, read with a
// system call. std::chrono::steady_clock reads it through the vDSO, whose
// code and data pages cost a process that lives for a few lines of work
// three page faults on first use: several times what the two or three
// system calls of a command cost.
struct SyscallClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SyscallClock>;
  [[maybe_unused]] static constexpr bool is_steady = true;  // what a clock type declares; nothing here asks
  static time_point now() noexcept {
    timespec ts{};
    ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};
using namespace std::chrono_literals;

const char* kUsage =
    "usage: voxlet serve|start|stop|toggle|cancel|paste|clipboard|copy|status|doctor|settings|studio|capture";

[[gnu::hot]] int remainingMs(SyscallClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SyscallClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// `absent` is set when nothing listens at `path` (no socket, or refused).
[[gnu::hot]] Result<Fd> dialDaemon(const std::string& path, SyscallClock::duration timeout, bool* absent) {
  auto deadline = SyscallClock::now() + timeout;
  for (;;) {
    int err = 0;
    auto conn = connectUnix(path, true, &err);
    if (conn.ok() || err == ENAMETOOLONG) return conn;
    if (err == EINTR) continue;
    // A Unix socket says EAGAIN while the daemon's backlog is full: it is
    // busy, not gone, so wait for room until the timeout.
    if (err != EAGAIN) {
      *absent = err == ENOENT || err == ECONNREFUSED;
      return conn;
    }
    if (SyscallClock::now() >= deadline) return {Fd(), Error::make("dial unix " + path + ": daemon busy")};
    ::usleep(5000);
  }
}

// Sends one word and copies the reply to standard output.
[[gnu::hot]] Error ask(const std::string& socketPath, const std::string& word) {
  bool absent = false;
  auto conn = dialDaemon(socketPath, 1s, &absent);
  if (!conn.ok()) {
    if (absent) tellUnreachable(socketPath);
    return conn.err;
  }
  int fd = conn.value.get();
  bool unlimited = word == "watch" || word == "capture";
  auto deadline = unlimited ? SyscallClock::time_point::max() : SyscallClock::now() + 6s;

  std::string line = word + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, unlimited ? -1 : remainingMs(deadline));
    if (r == 0) return Error::make("unknown command or service unavailable");
    if (r < 0 && errno == EINTR) continue;
    ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Error::fromErrno("write unix " + socketPath, errno);
    }
    sent += static_cast<size_t>(n);
  }

  size_t copied = 0;
  Error copyErr;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, unlimited ? -1 : remainingMs(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      copyErr = Error::fromErrno("poll", errno);
      break;
    }
    if (r == 0) {
      copyErr = Error::make("read unix " + socketPath + ": i/o timeout");
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      copyErr = Error::fromErrno("read unix " + socketPath, errno);
      break;
    }
    if (n == 0) break;
    if (Error e = writeAll(STDOUT_FILENO, buf, static_cast<size_t>(n))) {
      copyErr = e;
      copied += static_cast<size_t>(n);
      break;
    }
    copied += static_cast<size_t>(n);
  }
  if (copied > 0) return copyErr;
  return Error::make("unknown command or service unavailable");
}

// `--help`, `-h` and `--version`: answered here, in any session.
[[gnu::cold]] Error printText(const std::string& text) { return writeAll(STDOUT_FILENO, text.data(), text.size()); }

}  // namespace

// A client command is a whole process start for a few lines of work, and
// much of its cost is page faults. The functions it runs are marked hot so
// the compiler puts them in .text.hot, which the linker places together
// next to main and the start-up code: one or two code pages instead of one
// for each function scattered through the executable.
[[gnu::hot]] Error run(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "studio") == 0) return execStudio(argv);
  if (argc == 2 && argv[1][0] == '-') {
    if (isHelpOption(argv[1])) return printText(helpText());
    if (isVersionOption(argv[1])) return printText(versionText());
  }
  // The daemon's network helper (cloud/network.h), started by the
  // daemon with its end of a socket pair as standard input.
  if (argc == 2 && std::strcmp(argv[1], kNetworkHelperWord) == 0) return serveNetworkHelper(STDIN_FILENO);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return Error::make("no desktop session");
  std::string socketPath = joinPath(runtime, "voxlet.sock");
  if (argc != 2) return Error::make(kUsage);
  std::string word = argv[1];
  if (word == "doctor") {
    // Through a string rather than std::cout: <iostream> would set up the
    // standard streams at the start of every command.
    std::ostringstream report;
    Error e = doctor(report);
    std::string text = report.str();
    (void)writeAll(STDOUT_FILENO, text.data(), text.size());  // a closed output fails the status below
    if (e) return e;
    word = "status";
  }
  if (word == "settings") {
    ProcessSpec cmd({"quickshell", "-p", uiPath("Settings.qml")});
    cmd.inheritStderr = true;
    auto child = Child::start(Context::background(), cmd, Child::Pipes{});
    if (!child.ok()) return child.err;
    return child.value->wait();
  }
  if (word == "serve") return serve(socketPath);
  return ask(socketPath, word);
}

}  // namespace voxlet
