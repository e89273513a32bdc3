// The Studio handler's own time, without HTTP: /state (fifteen members,
// settings read from disk), a refused request (wrong token) and /ping, the
// least an authorised call costs. Settings live in a temporary HOME with
// every file /state reads.
#include <benchmark/benchmark.h>

#include "studio/studio.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

constexpr char kOrigin[] = "http://127.0.0.1:40000";
const std::string kToken(64, 'c');

struct World {
  testing::TempHome home;
  StudioHandler handler;
  World() {
    for (const char* key : {"captions", "denoise", "history", "metrics", "verify"}) home.setSetting(key, "on");
    home.setSetting("style", "Short sentences, no jargon.");
    home.setSetting("engine", "groq");
    home.setSetting("language", "en");
    home.setSetting("learned.txt", "hyper land=Hyprland\nkube cuddle=kubectl\n");
    home.setSetting("recipes.txt", "short=Make it short.\n");
    home.setSetting("snippets.txt", "sig=Best regards\n");
    handler = studioHandler(kOrigin, kToken, newGroq("gsk_bench", std::chrono::seconds(25)));
  }
  StudioCall call(const std::string& path, const std::string& token) const {
    StudioCall c;
    c.method = "POST";
    c.path = path;
    c.headers = {{"Host", "127.0.0.1:40000"}, {"Origin", kOrigin}, {"X-Mossvale", token}, {"X-Offline", "0"}};
    c.readBody = [](size_t) { return Result<std::string>{"{}", Error()}; };
    c.context = [] { return Context::background(); };
    return c;
  }
};

void run(benchmark::State& state, const std::string& path, const std::string& token, int status) {
  World w;
  for (auto _ : state) {
    StudioCall c = w.call(path, token);
    StudioReply r = w.handler(c);
    if (r.status != status) state.SkipWithError(("unexpected status for " + path).c_str());
    benchmark::DoNotOptimize(r.body.data());
  }
}

void BM_State(benchmark::State& state) { run(state, "/state", kToken, 200); }
void BM_Refused(benchmark::State& state) {
  std::string wrong = kToken;
  wrong[63] = 'd';
  run(state, "/state", wrong, 403);
}
void BM_Ping(benchmark::State& state) { run(state, "/ping", kToken, 200); }

BENCHMARK(BM_State)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Refused)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ping)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace voxlet
