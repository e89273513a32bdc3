#include "control/unreachable.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/fd.h"
#include "base/process.h"

namespace voxlet {

namespace {

using namespace std::chrono_literals;

// The error file is small; anything longer was not written by a daemon.
constexpr size_t kMaxErrorBytes = 1024;

std::string readKeptError(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return "";
  char buf[kMaxErrorBytes];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return "";
  std::string text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool hasControllingTerminal() {
  int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Claims the right to notify for this runtime directory: true when no
// client has notified in the last kUnreachableQuietSeconds. The stamp is the
// modification time of a file beside the socket, checked and renewed under
// a lock so that clients failing together notify once.
bool claimNotification(const std::string& socketPath) {
  std::string stamp = socketPath + ".told";
  Fd fd(::open(stamp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX) != 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A new file has no record yet: its size is still 0.
  bool recent = st.st_size > 0 && now.tv_sec >= st.st_mtim.tv_sec &&
                now.tv_sec - st.st_mtim.tv_sec < kUnreachableQuietSeconds;
  if (recent) return false;
  if (::pwrite(fd.get(), "1", 1, 0) != 1) return false;
  ::futimens(fd.get(), nullptr);
  return true;
}

}  // namespace

std::string startupErrorPath(const std::string& socketPath) { return socketPath + ".error"; }

void keepStartupError(const std::string& socketPath, const Error& err) {
  std::string path = startupErrorPath(socketPath);
  std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return;
  std::string text = err.message().substr(0, kMaxErrorBytes - 1) + "\n";
  if (writeAll(fd.get(), text.data(), text.size()) || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

void forgetStartupError(const std::string& socketPath) { ::unlink(startupErrorPath(socketPath).c_str()); }

std::string unreachableText(const std::string& socketPath) {
  std::string kept = readKeptError(startupErrorPath(socketPath));
  if (!kept.empty())
    return "voxlet could not start: " + kept + ". See man voxlet, then run: systemctl --user restart voxlet";
  return "voxlet is not running. Start it: systemctl --user start voxlet (see man voxlet)";
}

void tellUnreachable(const std::string& socketPath) {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  if (!display || !*display || hasControllingTerminal() || !claimNotification(socketPath)) return;
  Ctx ctx = Context::withTimeout(Context::background(), 1s);
  (void)runProcess(ctx, ProcessSpec({"notify-send", "-u", "critical", "-h",
                                     "string:x-canonical-private-synchronous:voxlet", "voxlet",
                                     unreachableText(socketPath)}));
}

}  // namespace voxlet
