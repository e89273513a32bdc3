// Speech for the audio benchmarks: made with espeak-ng and sox when both are
// installed (source "espeak"); otherwise a tone whose pitch and loudness
// wander stands in (source "tone").
#pragma once

#include <cstdint>
#include <string>

namespace voxlet::bench {

struct Speech {
  std::string pcm;  // one utterance followed by a short pause
  const char* source;
};

// Made once, on first use.
const Speech& speech();

// `seconds` of speech made by repeating the utterance.
std::string speechPcm(double seconds);

// Room noise: samples in -20..20, all quiet for trimEdges.
std::string quietPcm(size_t samples, uint32_t seed);

}  // namespace voxlet::bench
