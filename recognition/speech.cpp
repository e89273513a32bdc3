#include "recognition/speech.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "recognition/audio.h"

namespace voxlet {

namespace {

constexpr size_t kFrame = 320;  // 20 ms
// A frame stands out when its energy is this far above the floor (8 dB: the
// 20 ms frames of a steady noise stay within about 4 dB of each other)...
constexpr double kAboveFloor = 6.3;
// ...and above a level no microphone's sound stays under (RMS 8, -72 dBFS).
constexpr double kAudible = 64.0;
// Where the cue was taken out, a frame counts only when the removal left a
// quarter of its energy or more: something beside the cue was heard there.
// A cue that a waking player recorded in pieces leaves less than that.
constexpr double kLeftOfEchoed = 0.25;
constexpr size_t kMinFrames = 5;  // 100 ms
// The floor is the quietest tenth of the frames that hold any sound at all.
constexpr double kFloorQuantile = 0.1;

}  // namespace

bool holdsSpeech(std::string_view clip, const std::vector<CueEcho>& removedEchoes) {
  const size_t n = clip.size() / 2;
  const size_t frames = n / kFrame;
  if (frames < kMinFrames) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(clip.data());

  // Each frame's energy after a high-pass at about 150 Hz, which takes out
  // the rumble and hum a room adds below speech.
  std::vector<double> energy(frames, 0.0);
  double prevIn = 0, prevOut = 0;
  for (size_t f = 0; f < frames; f++) {
    double sum = 0;
    for (size_t i = f * kFrame; i < (f + 1) * kFrame; i++) {
      double x = sampleAt(p + 2 * i);
      double yv = x - prevIn + 0.94 * prevOut;
      prevIn = x;
      prevOut = yv;
      sum += yv * yv;
    }
    energy[f] = sum / kFrame;
  }

  // The energy of each frame before the echo was removed, where it was.
  std::vector<double> before(frames, 0.0);
  std::vector<bool> echoed(frames, false);
  {
    std::vector<float> echo(n, 0.0f);  // all that was removed, sample by sample
    for (const CueEcho& removed : removedEchoes)
      for (size_t i = 0; i < removed.echo.size() && removed.at + i < n; i++) echo[removed.at + i] += removed.echo[i];
    for (size_t at = 0; at < frames * kFrame; at++) {
      if (echo[at] == 0.0f) continue;
      const double x = sampleAt(p + 2 * at) + double(echo[at]);
      before[at / kFrame] += x * x / kFrame;
      echoed[at / kFrame] = true;
    }
  }

  std::vector<double> sounding;
  for (double e : energy)
    if (e > 1.0) sounding.push_back(e);
  if (sounding.empty()) return false;
  auto q = sounding.begin() + static_cast<long>(kFloorQuantile * (sounding.size() - 1));
  std::nth_element(sounding.begin(), q, sounding.end());
  const double floor = *q;

  size_t standing = 0;
  for (size_t f = 0; f < frames; f++) {
    double e = energy[f];
    if (e < kAudible || e < floor * kAboveFloor) continue;
    if (echoed[f] && e < before[f] * kLeftOfEchoed) continue;
    if (++standing >= kMinFrames) return true;
  }
  return false;
}

}  // namespace voxlet
