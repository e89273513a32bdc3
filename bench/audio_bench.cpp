// Audio preparation: trimEdges on a two-minute clip (a scan at memory speed),
// and uploadAudio with the real `flac` on 10 s and 120 s of speech (see
// bench/speech.h).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "bench/speech.h"
#include "recognition/audio.h"

namespace voxlet {
namespace {

using bench::quietPcm;
using bench::speech;
using bench::speechPcm;

// 120 s: 10 s of room noise, 100 s of speech, 10 s of room noise. Only the
// quiet edges are scanned, so those are the bytes processed.
void BM_TrimEdgesSpeech120s(benchmark::State& state) {
  const std::string lead = quietPcm(10 * 16000, 1);
  const std::string clip = lead + speechPcm(100) + quietPcm(10 * 16000, 2);
  std::string_view trimmed = trimEdges(clip);
  const size_t scanned = clip.size() - trimmed.size() + 2 * 9600;
  for (auto _ : state) benchmark::DoNotOptimize(trimEdges(clip));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(scanned));
  state.SetLabel(speech().source);
}
BENCHMARK(BM_TrimEdgesSpeech120s);

// The worst case: a two-minute clip without a loud sample is scanned whole.
void BM_TrimEdgesAllQuiet120s(benchmark::State& state) {
  const std::string clip = quietPcm(120 * 16000, 3);
  for (auto _ : state) benchmark::DoNotOptimize(trimEdges(clip));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(clip.size()));
}
BENCHMARK(BM_TrimEdgesAllQuiet120s);

// The whole upload preparation with the real flac under its 120 ms
// deadline. "flac" is the share of runs that came out as FLAC (the rest
// missed the deadline or did not pay and went as WAV); "ratio" is the
// upload's size over the clip's.
void BM_UploadAudio(benchmark::State& state) {
  const std::string clip = speechPcm(static_cast<double>(state.range(0)));
  double flac = 0, bytes = 0;
  for (auto _ : state) {
    Upload up = uploadAudio(Context::background(), clip);
    if (up.name == "speech.flac") flac += 1;
    bytes += static_cast<double>(up.bytes.size());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["flac"] = flac / n;
  state.counters["ratio"] = bytes / n / static_cast<double>(clip.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(clip.size()));
  state.SetLabel(speech().source);
}
BENCHMARK(BM_UploadAudio)->Arg(10)->Arg(120)->Unit(benchmark::kMillisecond)->UseRealTime();

// flac alone without a deadline, for comparison with the 120 ms budget.
void BM_EncodeFlac(benchmark::State& state) {
  const std::string clip = speechPcm(static_cast<double>(state.range(0)));
  for (auto _ : state) {
    ProcessResult r = encodeFLAC(Context::background(), clip);
    if (!r.err.ok()) state.SkipWithError(r.err.message().c_str());
    benchmark::DoNotOptimize(r.output.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(clip.size()));
}
BENCHMARK(BM_EncodeFlac)->Arg(10)->Arg(120)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace voxlet
