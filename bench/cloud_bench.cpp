// Our own cost of a cloud transcription: a whole `hear` of a 10 s clip (trim,
// FLAC through the real `flac`, multipart body, HTTP on loopback, decoding)
// against the fake cloud, which answers at once. The service's own time is
// not in these figures.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "recognition/audio.h"
#include "recognition/cloud.h"
#include "testing/fake_cloud.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

namespace vt = voxlet::testing;
using namespace std::chrono_literals;

// Voiced-speech stand-in: three harmonics of a gliding pitch under a syllable
// envelope (about six a second), with a little noise, between short pauses.
std::string speechLikePcm(double seconds) {
  const auto samples = static_cast<size_t>(seconds * 16000);
  std::string out(samples * 2, '\0');
  double phase = 0;
  uint32_t noise = 12345;
  for (size_t i = 0; i < samples; ++i) {
    double t = static_cast<double>(i) / 16000.0;
    double pitch = 120 + 30 * std::sin(2 * M_PI * 0.5 * t);
    phase += 2 * M_PI * pitch / 16000.0;
    double syllable = std::sin(2 * M_PI * 3 * t);
    double envelope = syllable > 0 ? syllable * syllable : 0;
    noise = noise * 1664525u + 1013904223u;
    double hiss = (static_cast<double>(noise >> 16) / 65536.0 - 0.5) * 400;
    double v = envelope * (0.6 * std::sin(phase) + 0.3 * std::sin(2 * phase) + 0.15 * std::sin(3 * phase)) * 9000 + hiss;
    auto s = static_cast<int16_t>(std::lround(v));
    out[2 * i] = static_cast<char>(s & 0xFF);
    out[2 * i + 1] = static_cast<char>((s >> 8) & 0xFF);
  }
  return out;
}

void BM_HearTenSeconds(benchmark::State& state) {
  vt::TempHome home;
  vt::FakeCloud cloud;
  cloud.answer("audio/transcriptions", vt::Reply::transcript("the quick brown fox"));
  Groq groq = newGroq("gsk_bench", 15s);
  Ctx ctx = Context::background();
  const std::string clip = speechLikePcm(10);
  int64_t flacUploads = 0, uploads = 0;
  size_t uploadBytes = 0;
  for (auto _ : state) {
    Result<std::string> r = hear(groq, ctx, clip);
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
}
BENCHMARK(BM_HearTenSeconds)->Unit(benchmark::kMillisecond)->UseRealTime();

// The packing alone, for the breakdown of the figure above.
void BM_UploadAudioTenSeconds(benchmark::State& state) {
  Ctx ctx = Context::background();
  const std::string clip = speechLikePcm(10);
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
  Groq groq = newGroq("gsk_bench", 15s);
  Ctx ctx = Context::background();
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
BENCHMARK(BM_ChatRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
