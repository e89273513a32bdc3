// Our own cost of a cloud transcription: a whole `hear` of 10 s of speech
// (trim, FLAC through the real `flac`, multipart body, HTTP on loopback,
// decoding) against the fake cloud, which answers at once. The service's own
// time is not in these figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>

#include "bench/speech.h"
#include "cloud/chat.h"
#include "cloud/cloud.h"
#include "cloud/network.h"
#include "recognition/audio.h"
#include "recognition/transcription.h"
#include "testing/fake_cloud.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

namespace vt = voxlet::testing;
using namespace std::chrono_literals;

// The client in this process (the Studio's), or through the network helper
// (the daemon's): argument 0 or 1.
Groq groqFor(const benchmark::State& state) {
  if (state.range(0) == 0) return newGroq("gsk_bench", 15s);
  return Groq{"gsk_bench", newHelperClient(ProcessSpec({VOXLET_BINARY, kNetworkHelperWord}), 15s, 60s),
              std::make_shared<CloudGate>()};
}

void labelClient(benchmark::State& state) { state.SetLabel(state.range(0) == 0 ? "in process" : "network helper"); }

// A home, the fake cloud answering every transcription at once and a client
// pointed at it.
struct Transcriber {
  vt::TempHome home;
  vt::FakeCloud cloud;
  Groq groq;
  Ctx ctx = Context::background();

  explicit Transcriber(Groq g) : groq(std::move(g)) {
    cloud.answer("audio/transcriptions", vt::Reply::transcript("the quick brown fox"));
  }
};

void BM_HearTenSeconds(benchmark::State& state) {
  Transcriber t(groqFor(state));
  auto& [home, cloud, groq, ctx] = t;
  const std::string clip = bench::speechPcm(10);
  int64_t flacUploads = 0, uploads = 0;
  size_t uploadBytes = 0;
  for (auto _ : state) {
    // Trimmed here as recognize() prepares a clip before it reaches hear().
    Result<std::string> r = hear(groq, ctx, trimEdges(clip));
    if (!r.ok()) {
      state.SkipWithError(r.err.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r.value);
    state.PauseTiming();
    for (const auto& req : cloud.requests()) {
      if (const vt::RecordedPart* file = req.part("file")) {
        ++uploads;
        flacUploads += file->filename == "speech.flac";
        uploadBytes = file->body.size();
      }
    }
    cloud.clear();
    state.ResumeTiming();
  }
  state.counters["flac_share"] = uploads ? static_cast<double>(flacUploads) / static_cast<double>(uploads) : 0;
  state.counters["upload_bytes"] = static_cast<double>(uploadBytes);
  state.SetLabel(std::string(state.range(0) == 0 ? "in process, " : "network helper, ") + bench::speech().source);
}
BENCHMARK(BM_HearTenSeconds)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The packing alone, for the breakdown of the figure above.
void BM_UploadAudioTenSeconds(benchmark::State& state) {
  Ctx ctx = Context::background();
  const std::string clip = bench::speechPcm(10);
  for (auto _ : state) {
    Upload up = uploadAudio(ctx, trimEdges(clip));
    benchmark::DoNotOptimize(up.bytes);
  }
}
BENCHMARK(BM_UploadAudioTenSeconds)->Unit(benchmark::kMillisecond)->UseRealTime();

// One small authenticated request on a kept connection: the HTTP overhead.
void BM_ChatRoundTrip(benchmark::State& state) {
  vt::TempHome home;
  vt::FakeCloud cloud;
  cloud.answer("chat/completions", vt::Reply::chat("Fixed."));
  Groq groq = groqFor(state);
  Ctx ctx = Context::background();
  labelClient(state);
  for (auto _ : state) {
    Result<std::string> r = chat(groq, ctx, "Fix the text.", "fixd text");
    if (!r.ok()) {
      state.SkipWithError(r.err.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r.value);
    state.PauseTiming();
    cloud.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ChatRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A whole `hear` of 1 s of speech (no FLAC) on a thread of its own, as each
// dictation's session runs: what a request costs beyond the bytes it moves,
// per-thread set-up included.
void BM_HearOneSecondOnNewThread(benchmark::State& state) {
  Transcriber t(groqFor(state));
  auto& [home, cloud, groq, ctx] = t;
  labelClient(state);
  const std::string clip = bench::speechPcm(1);
  if (!hear(groq, ctx, trimEdges(clip)).ok()) state.SkipWithError("no transcript");
  for (auto _ : state) {
    bool ok = false;
    std::thread([&] { ok = hear(groq, ctx, trimEdges(clip)).ok(); }).join();
    if (!ok) {
      state.SkipWithError("no transcript");
      break;
    }
    state.PauseTiming();
    cloud.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HearOneSecondOnNewThread)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The first transcription a client makes after its warm-up, against the
// second: what a fresh client (a new network helper, as after every pause
// longer than the warm window) costs the first dictation. The time reported
// is the first transcription's; the second's is its floor (`second_ms`), and
// `extra_ms` the median difference.
void BM_FirstHearAfterWarmUp(benchmark::State& state) {
  vt::TempHome home;
  vt::FakeCloud cloud;
  cloud.answer("audio/transcriptions", vt::Reply::transcript("the quick brown fox"));
  const std::string clip = bench::speechPcm(1);
  Ctx ctx = Context::background();
  std::vector<double> extras, seconds;
  labelClient(state);
  for (auto _ : state) {
    Groq groq = groqFor(state);
    warm(groq, ctx);
    std::this_thread::sleep_for(200ms);
    double ms[2];
    bool heard = true;
    for (double& m : ms) {
      auto t0 = SteadyClock::now();
      heard = heard && hear(groq, ctx, trimEdges(clip)).ok();
      m = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
    }
    if (!heard) {
      state.SkipWithError("no transcript");
      break;
    }
    state.SetIterationTime(ms[0] / 1000);
    extras.push_back(ms[0] - ms[1]);
    seconds.push_back(ms[1]);
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  state.counters["extra_ms"] = median(extras);
  state.counters["second_ms"] = median(seconds);
}
BENCHMARK(BM_FirstHearAfterWarmUp)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(21)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// An upload-sized body (200 kB, about what 10 s of speech packs to) through
// post: the HTTP share of the whole.
void BM_PostUploadSizedBody(benchmark::State& state) {
  vt::TempHome home;
  vt::FakeCloud cloud;
  Groq groq = newGroq("gsk_bench", 15s);
  Ctx ctx = Context::background();
  const std::string body(200000, 'x');
  for (auto _ : state) {
    Json out;
    Error err = post(groq, ctx, "audio/transcriptions", "application/octet-stream", body, out);
    if (err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    state.PauseTiming();
    cloud.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PostUploadSizedBody)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace voxlet
