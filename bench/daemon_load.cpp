// The daemon under hostile load while a dictation runs: 500 silent clients,
// 500 slow writers, 1,100 watchers and a burst of 200 commands, each kind
// alone and then all together. For each, `voxlet stop` must get through at
// once and the dictation must be typed; afterwards the daemon's descriptors
// and threads return to their levels and its memory stays near its level.
// Prints the figures; exits 1 on any failure. Loopback only, bounded in
// count and time (about a minute). Run: build/daemon_load
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/fd.h"
#include "base/process.h"
#include "testing/daemon_world.h"
#include "testing/fake_cloud.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

const char* kSentence = "The numbers look good overall.";
constexpr int kSilent = 500, kSlow = 500, kWatchers = 1100, kBurst = 200;

int failures = 0;
void expect(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what.c_str());
    ++failures;
  }
}

struct Levels {
  long fds = 0, threads = 0, pssKb = 0, anonKb = 0;
};

long field(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
  return -1;
}

Levels levelsOf(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  Levels l;
  for (auto it = fs::directory_iterator(proc + "/fd"); it != fs::directory_iterator(); ++it) ++l.fds;
  l.threads = field(proc + "/status", "Threads:");
  l.pssKb = field(proc + "/smaps_rollup", "Pss:");
  l.anonKb = field(proc + "/smaps_rollup", "Pss_Anon:");
  return l;
}

// The daemon world with quick stand-ins: the load, not a busy machine, is
// what is measured.
testing::DaemonOptions quickDesktop() {
  testing::DaemonOptions o;
  o.standIns = {"pw-record"};
  o.silent = {"notify-send", "pw-play"};
  o.transcript = kSentence;
  return o;
}

struct World : testing::DaemonHome, testing::DaemonWorld {
  World() : DaemonWorld(home, quickDesktop()) {
    timings = "";
    key = "gsk_load_key_0123456789";
    expect(startDaemon(), "daemon starts");
  }

  std::string client(const std::string& word) const { return voxlet(word).out; }
};

// One kind of load, held from start() until stop().
struct Load {
  std::function<void(World&)> start;
  std::function<void()> stop;
};

// Connections that never send anything.
struct Silent {
  std::vector<Fd> fds;
  void start(World& w) {
    for (int i = 0; i < kSilent; ++i) fds.push_back(w.connect());
  }
  void stop() { fds.clear(); }
};

// Connections that send "status\n" one byte every 300 ms.
struct SlowWriters {
  std::vector<Fd> fds;
  std::atomic<bool> done{false};
  std::thread writer;
  void start(World& w) {
    for (int i = 0; i < kSlow; ++i) fds.push_back(w.connect());
    done = false;
    writer = std::thread([this] {
      const char* word = "status\n";
      for (int b = 0; b < 7 && !done; ++b) {
        for (auto& fd : fds) ::send(fd.get(), word + b, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int t = 0; t < 30 && !done; ++t) std::this_thread::sleep_for(10ms);
      }
    });
  }
  void stop() {
    done = true;
    writer.join();
    fds.clear();
  }
};

// `watch` clients that read every line.
struct Watchers {
  std::vector<Fd> fds;
  std::atomic<bool> done{false};
  std::thread reader;
  void start(World& w) {
    for (int i = 0; i < kWatchers; ++i) {
      Fd fd = w.connect();
      (void)writeAll(fd.get(), "watch\n", 6);
      fds.push_back(std::move(fd));
    }
    done = false;
    reader = std::thread([this] {
      std::vector<pollfd> p;
      for (auto& fd : fds) p.push_back({fd.get(), POLLIN, 0});
      char buf[4096];
      while (!done) {
        if (::poll(p.data(), p.size(), 50) <= 0) continue;
        for (auto& q : p)
          if (q.revents & POLLIN) (void)::recv(q.fd, buf, sizeof buf, MSG_DONTWAIT);
      }
    });
  }
  void stop() {
    done = true;
    reader.join();
    fds.clear();
  }
};

// 200 `status` commands at once, beside the stop.
struct Burst {
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  void start(World& w) {
    answered = 0;
    for (int i = 0; i < kBurst; ++i)
      threads.emplace_back([&w, this] {
        Fd fd = w.connect();
        if (!writeAll(fd.get(), "status\n", 7).ok()) return;
        char buf[32];
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) answered++;
      });
  }
  void stop() {
    for (auto& t : threads) t.join();
    threads.clear();
    expect(answered == kBurst, "all " + std::to_string(kBurst) + " burst commands answered (" +
                                   std::to_string(answered.load()) + ")");
  }
};

void phase(World& w, const std::string& name, const std::vector<Load>& loads) {
  size_t typedBefore = w.typed().size();
  expect(w.client("start") == "listening\n", name + ": start");
  eventually([&] { return !w.bin.log("pw-record").empty(); });
  std::this_thread::sleep_for(700ms);
  for (const auto& l : loads) l.start(w);
  std::this_thread::sleep_for(200ms);
  auto t0 = SteadyClock::now();
  std::string reply = w.client("stop");
  double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
  expect(reply == "processing\n", name + ": stop replied " + reply);
  bool typed = eventually([&] { return w.typed().size() == typedBefore + std::string(kSentence).size(); }, 20000ms);
  expect(typed, name + ": dictation typed (" + w.typed().substr(typedBefore) + ")");
  for (const auto& l : loads) l.stop();
  expect(eventually([&] { return w.client("status") == "idle\n"; }), name + ": idle again");
  std::printf("%-28s stop took %7.1f ms\n", name.c_str(), ms);
}

}  // namespace
}  // namespace voxlet

int main() {
  using namespace voxlet;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  World w;
  if (!w.daemon) return 1;
  pid_t pid = w.daemon->pid();
  // The levels after one dictation: the first one starts what stays for the
  // daemon's life (the deadline timer, the pooled cloud connection).
  phase(w, "no load", {});
  std::this_thread::sleep_for(1500ms);
  Levels before = levelsOf(pid);

  Silent silent;
  SlowWriters slow;
  Watchers watchers;
  Burst burst;
  Load s{[&](World& x) { silent.start(x); }, [&] { silent.stop(); }};
  Load sw{[&](World& x) { slow.start(x); }, [&] { slow.stop(); }};
  Load wa{[&](World& x) { watchers.start(x); }, [&] { watchers.stop(); }};
  Load bu{[&](World& x) { burst.start(x); }, [&] { burst.stop(); }};

  phase(w, "500 silent clients", {s});
  phase(w, "500 slow writers", {sw});
  phase(w, "1100 watchers", {wa});
  phase(w, "burst of 200 commands", {bu});
  phase(w, "all together", {s, sw, wa, bu});

  // Levels come back once the notification tasks and watcher readers end.
  Levels after;
  eventually([&] {
    after = levelsOf(pid);
    return after.fds == before.fds && after.threads == before.threads;
  }, 15000ms);
  std::printf("descriptors %ld -> %ld, threads %ld -> %ld, PSS %ld -> %ld KiB, anonymous %ld -> %ld KiB\n",
              before.fds, after.fds, before.threads, after.threads, before.pssKb, after.pssKb, before.anonKb,
              after.anonKb);
  expect(after.fds == before.fds, "descriptors back to their level");
  expect(after.threads == before.threads, "threads back to their level");
  // Freed heap is kept by the allocator for reuse; more than a few MiB of
  // growth would be a leak of the load.
  expect(after.pssKb - before.pssKb < 16 * 1024, "PSS within 16 MiB of its level");
  ::unsetenv("VOXLET_NO_HUD");
  std::printf(failures ? "daemon load: %d failures\n" : "daemon load: ok\n", failures);
  return failures ? 1 : 0;
}
