/*
 * Builds repeatable 16-bit PCM for benchmarks: speech() caches one utterance ending in a pause
 * from quietPcm(), and speechPcm() tiles that cached buffer to the length asked for.
 */
#include "bench/speech.h"

#include <chrono>

#include "base/process.h"
#include "recognition/audio.h"
#include "testing/harness.h"

namespace voxlet::bench {

using namespace std::chrono_literals;

std::string quietPcm(size_t samples, uint32_t seed) {
  std::string out(samples * 2, '\0');
  for (size_t i = 0; i < samples; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same samples on each run.
    seed = seed * 1664525u + 1013904223u;
    // The high half modulo 41 gives 0..40, then shifts down by 20: 100 becomes 18, then -2.
    testing::putSample(out, 2 * i, static_cast<int16_t>(static_cast<int>(seed >> 16) % 41 - 20));
  }
  return out;
}

const Speech& speech() {
  static const Speech s = [] {
    if (!lookPath("espeak-ng").empty() && !lookPath("sox").empty()) {
      // Both programs share this one 30 s deadline.
      Ctx ctx = Context::withTimeout(Context::background(), 30s);
      ProcessResult wav = runProcess(
          ctx, ProcessSpec({"espeak-ng", "--stdout", "-v", "en", "-s", "165",
                            "Please move the meeting to Thursday afternoon and send the notes to the whole team. "
                            "The build failed again because the kernel headers were missing on the server."}));
      if (wav.err.ok() && !wav.output.empty()) {
        ProcessResult raw = runProcess(ctx,
                                       ProcessSpec({"sox", "-t", "wav", "-", "-t", "raw", "-r", "16000", "-e",
                                                    "signed-integer", "-b", "16", "-c", "1", "-L", "-"}),
                                       wav.output);
        // Output of one second or less counts as a failure and falls through to the tone. The 4800
        // quiet samples last 0.3 s at 16 kHz.
        if (raw.err.ok() && raw.output.size() > kBytesPerSecond)
          return Speech{raw.output + quietPcm(4800, 7), "espeak"};
      }
    }
    return Speech{testing::speechLikePcm(5 * 16000) + quietPcm(4800, 7), "tone"};
  }();
  return s;
}

std::string speechPcm(double seconds) {
  const auto bytes = static_cast<size_t>(seconds * kBytesPerSecond);
  std::string out;
  out.reserve(bytes);
  while (out.size() < bytes) out += speech().pcm;
  // Whole repeats usually overshoot, so the last one is cut mid-utterance.
  out.resize(bytes);
  return out;
}

}  // namespace voxlet::bench
