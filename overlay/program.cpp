// Starting the overlay program and taking its connection.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/paths.h"
#include "base/unix_socket.h"
#include "overlay/feedback.h"
#include "overlay/overlay.h"

extern char** environ;

namespace voxlet {

namespace {

// Connections the overlay socket holds before they are accepted: only the
// program connects.
constexpr int kProgramBacklog = 4;

// Milliseconds left until `deadline`, rounded up so that a poll never
// returns before it; 0 once it has passed.
int millisLeft(SteadyClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

}  // namespace

void Overlay::launch(const std::string& socketPath) {
  if (hudDisabled()) return;
  std::string page = uiPath("shell.qml");
  if (::access(page.c_str(), F_OK) != 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (launched_ || stopping_) return;
    launched_ = true;
  }
  auto listener = listenPrivate(socketPath, kProgramBacklog);
  if (!listener.ok()) return;

  // The environment is taken here, on the caller's thread, so the task never
  // reads it while someone else may change it.
  ProcessSpec cmd;
  cmd.argv = {"quickshell", "-p", page};
  std::vector<std::string> env;
  static constexpr char kHudVar[] = "VOXLET_HUD_SOCKET=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, kHudVar, sizeof kHudVar - 1) != 0) env.emplace_back(*e);
  env.push_back(kHudVar + socketPath);
  cmd.env = std::move(env);
  cmd.parentDeathSignal = true;

  try {
    launcher_ = std::thread([this, l = std::move(listener.value), s = std::move(cmd)]() mutable {
      runLaunch(std::move(l), std::move(s));
    });
  } catch (const std::system_error&) {
    // No overlay program: every outcome becomes a notification.
  }
}

void Overlay::runLaunch(Fd listener, ProcessSpec cmd) {
  while (!stop_->done()) {
    auto deadline = SteadyClock::now() + timings_.acceptDeadline;
    auto started = Child::start(stop_, cmd, Child::Pipes{});
    if (!started.ok()) return;
    std::unique_ptr<Child> program = std::move(started.value);

    Fd conn = acceptBefore(listener.get(), deadline);
    if (!conn.valid()) {
      // Not connected in time: it is not started again while we run.
      program->kill();
      program->wait();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      conn_ = std::move(conn);
      writeLocked(stage_, 0);
    }
    program->wait();  // the destructor ends this by killing the program
    {
      std::lock_guard<std::mutex> lock(mu_);
      conn_.reset();
    }
    program.reset();
    if (stop_->waitFor(timings_.restartPause)) return;
  }
}

Fd Overlay::acceptBefore(int listener, SteadyClock::time_point deadline) {
  for (;;) {
    int left = millisLeft(deadline);
    if (left == 0) return Fd();
    pollfd fds[2] = {{listener, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, left);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fd();
    }
    if (fds[1].revents != 0) return Fd();  // stopping
    if (fds[0].revents == 0) continue;
    if ((fds[0].revents & POLLIN) == 0) return Fd();
    Fd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return Fd();
    }
    // A process of another user may reach the socket only through a careless
    // runtime directory; it never stands in for our overlay program.
    if (samePeerUser(conn.get())) return conn;
  }
}

}  // namespace voxlet
