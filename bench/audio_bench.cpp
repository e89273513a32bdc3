// Audio preparation: trimEdges on a two-minute clip (a scan at memory speed),
// and uploadAudio with the real `flac` on 10 s and 120 s of speech (see
// bench/speech.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "bench/speech.h"
#include "recognition/audio.h"
#include "recognition/cue_echo.h"
#include "recognition/speech.h"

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


// The speech gate on 10 s of speech and on 10 s of room noise (which it
// reads whole), beside its floor: one plain pass that sums the squares of
// the same samples. The goal is under 1 ms per second of audio: under 10 ms
// a run here.
void gateCost(benchmark::State& state, const std::string& clip) {
  for (auto _ : state) benchmark::DoNotOptimize(holdsSpeech(clip));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(clip.size()));
}
void BM_SpeechGate10sSpeech(benchmark::State& state) { gateCost(state, speechPcm(10)); }
BENCHMARK(BM_SpeechGate10sSpeech);
void BM_SpeechGate10sRoomNoise(benchmark::State& state) { gateCost(state, quietPcm(10 * 16000, 4)); }
BENCHMARK(BM_SpeechGate10sRoomNoise);
void BM_SpeechGateFloorOnePass10s(benchmark::State& state) {
  const std::string clip = quietPcm(10 * 16000, 4);
  for (auto _ : state) {
    double sum = 0;
    for (size_t i = 0; i + 1 < clip.size(); i += 2) {
      double v = static_cast<int16_t>(static_cast<unsigned char>(clip[i]) | static_cast<unsigned char>(clip[i + 1]) << 8);
      sum += v * v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(clip.size()));
}
BENCHMARK(BM_SpeechGateFloorOnePass10s);

// Taking the start cue out of a 10 s clip that holds it: the search over
// its 1.7 s window and the fit, once per dictation with cues on.
void BM_RemoveCue10s(benchmark::State& state) {
  std::vector<float> cue = loadCue(VOXLET_SOURCE_DIR "/ui/on.wav");
  std::string clip = speechPcm(10);
  for (size_t i = 0; i < cue.size(); i++) {
    size_t at = 2 * (3000 + i);
    int v = static_cast<int16_t>(static_cast<unsigned char>(clip[at]) | static_cast<unsigned char>(clip[at + 1]) << 8);
    v = std::clamp(v + static_cast<int>(cue[i] * 0.5f), -32768, 32767);
    clip[at] = static_cast<char>(v & 0xff);
    clip[at + 1] = static_cast<char>((v >> 8) & 0xff);
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = clip;
    state.ResumeTiming();
    benchmark::DoNotOptimize(removeCue(copy, cue, 0, 27000));
  }
  state.SetLabel(cue.empty() ? "no cue file" : "");
}
BENCHMARK(BM_RemoveCue10s);

}  // namespace
}  // namespace voxlet
