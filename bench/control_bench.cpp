// Whole-process figures of the daemon: a client round trip against the
// floor of a bare C client, the daemon's idle memory, and our own time from
// the second toggle to the first typed chunk.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "testing/fake_cloud.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A daemon with instant stand-ins and a fake cloud that answers at once.
struct World {
  testing::TempHome home;
  testing::StandIns bin{home};
  testing::FakeCloud cloud;
  std::unique_ptr<Child> daemon;

  World() {
    bin.install("pw-record");
    // Instant stand-ins, so what is measured is our own work.
    bin.put("hyprctl.window", R"({"address":"0xe1","class":"gedit","title":"notes.txt","pid":4242})");
    bin.script("hyprctl", "exec /bin/cat \"$VOXLET_STANDIN_LOG/hyprctl.window\"");
    bin.script("wtype", "exec /bin/cat >> \"$VOXLET_STANDIN_LOG/typed\"");
    for (const char* name : {"notify-send", "pw-play", "wl-copy"}) bin.script(name, "exit 0");
    bin.put("pw-record.pcm", testing::tonePcm(16000, 8000));
    cloud.answer("audio/transcriptions", testing::Reply::transcript("Thanks for the update."));
    ::setenv("VOXLET_NO_HUD", "1", 1);
    ::setenv("GROQ_API_KEY", "gsk_bench_key", 1);
    auto started = Child::start(Context::background(), {{VOXLET_BINARY, "serve"}}, Child::Pipes{});
    ::unsetenv("GROQ_API_KEY");
    if (started.ok()) daemon = std::move(started.value);
    eventually([&] { return client("status") == "idle\n"; });
  }
  ~World() { ::unsetenv("VOXLET_NO_HUD"); }

  std::string socket() const { return home.path("run/voxlet.sock"); }
  std::string client(const std::string& word) const {
    return runProcess(Context::background(), {{VOXLET_BINARY, word}}).output;
  }
  std::string floor(const std::string& word) const {
    return runProcess(Context::background(), {{VOXLET_FLOOR_CLIENT, socket(), word}}).output;
  }
};

void BM_StatusRoundTripAgainstFloor(benchmark::State& state) {
  World w;
  double ours = 0, bare = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (w.client("status") != "idle\n") state.SkipWithError("status failed");
    auto t1 = Clock::now();
    if (w.floor("status") != "idle\n") state.SkipWithError("floor client failed");
    auto t2 = Clock::now();
    ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
    bare += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["voxlet_ms"] = ours / n;
  state.counters["floor_ms"] = bare / n;
  state.counters["ratio"] = ours / bare;
}
BENCHMARK(BM_StatusRoundTripAgainstFloor)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_IdleResidentMemory(benchmark::State& state) {
  World w;
  std::this_thread::sleep_for(300ms);
  long kb = 0;
  for (auto _ : state) {
    std::ifstream in("/proc/" + std::to_string(w.daemon->pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) kb = std::stol(line.substr(6));
  }
  state.counters["rss_kib"] = static_cast<double>(kb);
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1);

// From the second toggle to the first chunk reaching wtype, with a one
// second clip: recorder stop, FLAC, the cloud request on loopback, shaping,
// the focus query and the typing program's start.
void BM_SecondToggleToFirstChunk(benchmark::State& state) {
  World w;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(w.bin.logDir() + "/typed");
    std::filesystem::remove(w.bin.logDir() + "/pw-record");
    w.client("toggle");
    eventually([&] { return !w.bin.log("pw-record").empty(); });
    std::this_thread::sleep_for(1100ms);
    state.ResumeTiming();
    w.client("toggle");
    if (!eventually([&] { return !w.bin.log("typed").empty(); }, 20000ms)) state.SkipWithError("nothing typed");
    state.PauseTiming();
    eventually([&] { return w.client("status") == "idle\n"; });
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SecondToggleToFirstChunk)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
}  // namespace voxlet
