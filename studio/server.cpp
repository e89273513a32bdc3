#include "studio/server.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/wall_clock.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/secret.h"
#include "studio/http.h"
#include "studio/studio.h"

namespace voxlet {

namespace {

using namespace std::chrono_literals;

constexpr auto kCloudTimeout = 25s;

// The page the browser is opened on: a file only this user can read that
// sends the browser on to the address. The address holds the token, and a
// program's arguments are readable by every user (/proc/PID/cmdline); the
// file's path is not a secret.
class RedirectPage {
 public:
  // Writes the page in a fresh directory of mode 0700 under the runtime
  // directory (or the temporary one).
  Error write(const std::string& address) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* tmp = std::getenv("TMPDIR");
    struct stat st;
    std::string base = runtime && *runtime && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) ? runtime
                       : tmp && *tmp                                                        ? tmp
                                                                                            : "/tmp";
    std::string dir = base + "/voxlet-studio-XXXXXX";
    if (!::mkdtemp(dir.data())) return Error::fromErrno("studio: page directory " + base, errno);
    std::string file = dir + "/studio.html";
    std::snprintf(dir_, sizeof dir_, "%s", dir.c_str());
    std::snprintf(file_, sizeof file_, "%s", file.c_str());
    if (dir.size() >= sizeof dir_ || file.size() >= sizeof file_) {
      ::rmdir(dir.c_str());
      dir_[0] = file_[0] = '\0';
      return Error::make("studio: page directory path too long");
    }
    Fd fd(::open(file_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      Error e = Error::fromErrno("studio: page file", errno);
      remove();
      return e;
    }
    const std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<meta name=\"referrer\" content=\"no-referrer\">\n"
        "<meta http-equiv=\"refresh\" content=\"0; url=" + address + "\">\n"
        "<title>Voxlet Studio</title></head>\n"
        "<body><p><a href=\"" + address + "\">Open Voxlet Studio</a></p></body></html>\n";
    if (Error e = writeAll(fd.get(), page.data(), page.size())) {
      remove();
      return e;
    }
    return Error();
  }

  std::string path() const { return file_; }

  // Removes the file and its directory, once; safe in a signal handler.
  void remove() {
    if (removed_.exchange(true)) return;
    if (file_[0]) ::unlink(file_);
    if (dir_[0]) ::rmdir(dir_);
  }

 private:
  char dir_[4096] = "";
  char file_[4096] = "";
  std::atomic<bool> removed_{false};
};

RedirectPage redirectPage;

// Ending by a signal still removes the page.
void removePageAndDie(int sig) {
  redirectPage.remove();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

Error studio() {
  std::signal(SIGPIPE, SIG_IGN);
  // No core dump, and no other process of the user reading our memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // The Studio asks for no particular form and starts without a key: the
  // page then asks the user for one.
  Secret key = obtainKey().value;

  const StudioTimers timers = studioTimers();
  auto token = studioToken();
  if (!token.ok()) return token.err;
  // The handler is made once the port is known; the server holds it
  // through this indirection.
  StudioHandler handler;
  auto listening = HttpServer::listenLoopback([&](StudioCall& call) {
    const uint64_t before = studioAuthorisedRequests();
    StudioReply reply = handler(call);
    // The redirect page has served its purpose once the page it opened
    // has been let in.
    if (studioAuthorisedRequests() != before) redirectPage.remove();
    return reply;
  });
  if (!listening.ok()) return listening.err;
  HttpServer& server = *listening.value;
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string page = origin + "/#" + token.value;
  handler = studioHandler(origin, token.value, newGroq(std::move(key), kCloudTimeout), timers);

  const char* headless = std::getenv("MOSSVALE_HEADLESS");
  if (headless && std::strcmp(headless, "1") == 0) {
    std::printf("%s\n", page.c_str());
    std::fflush(stdout);
  } else {
    if (Error e = redirectPage.write(page)) return e;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) std::signal(sig, removePageAndDie);
    auto browser = Child::start(Context::background(), ProcessSpec({"xdg-open", redirectPage.path()}), Child::Pipes{});
    if (!browser.ok()) {
      redirectPage.remove();
      return browser.err;
    }
    // Reaped beside serving; its status does not matter.
    std::thread([child = std::move(browser.value)]() mutable { child->wait(); }).detach();
  }

  std::mutex stopMu;
  std::condition_variable stopCv;
  bool served = false;      // guarded by stopMu
  bool idleClosed = false;  // guarded by stopMu
  std::thread idleWatcher([&] {
    std::unique_lock lock(stopMu);
    while (!stopCv.wait_for(lock, timers.tick, [&] { return served; })) {
      if (unixMillis() - studioLastActivity() > timers.idle.count()) {
        idleClosed = true;
        // Before serve() starts, close() makes it return at once.
        server.close();
        return;
      }
    }
  });

  Error servedErr = server.serve();
  bool closedByWatcher;
  {
    std::lock_guard lock(stopMu);
    closedByWatcher = idleClosed;
    served = true;
  }
  stopCv.notify_all();
  idleWatcher.join();
  redirectPage.remove();
  if (server.abandonedWork()) {
    // A request that would not end is still running on the server and the
    // handler: the process ends here, as closed, without tearing them down.
    std::fflush(nullptr);
    std::_Exit(servedErr || !closedByWatcher ? 1 : 0);
  }
  if (servedErr) return servedErr;
  if (!closedByWatcher) return Error::make("serving ended unexpectedly");
  return Error();
}

}  // namespace voxlet
