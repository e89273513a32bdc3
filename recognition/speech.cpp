#include "recognition/speech.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace voxlet {

namespace {

constexpr size_t kFrame = 320;  // 20 ms
// A frame stands out when its energy is this far above the floor (8 dB: the
// 20 ms frames of a steady noise stay within about 4 dB of each other)...
constexpr double kAboveFloor = 6.3;
// ...and above a level no microphone's sound stays under (RMS 8, -72 dBFS).
constexpr double kAudible = 64.0;
// What is left of a cancelled cue may be up to 20 dB below the cue itself.
constexpr double kBelowEcho = 0.01;
// A frame where the cue was taken out counts only this far above what may
// be left of it (12 dB).
constexpr double kAboveEcho = 15.85;
constexpr size_t kMinFrames = 5;  // 100 ms
// The floor is the quietest tenth of the frames that hold any sound at all.
constexpr double kFloorQuantile = 0.1;

}  // namespace

bool holdsSpeech(std::string_view clip, const CueEcho& removed) {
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
      double x = static_cast<int16_t>(p[2 * i] | p[2 * i + 1] << 8);
      double yv = x - prevIn + 0.94 * prevOut;
      prevIn = x;
      prevOut = yv;
      sum += yv * yv;
    }
    energy[f] = sum / kFrame;
  }

  // The energy of the removed echo in each frame.
  std::vector<double> echo(frames, 0.0);
  for (size_t i = 0; i < removed.echo.size(); i++) {
    size_t f = (removed.at + i) / kFrame;
    if (f < frames) echo[f] += double(removed.echo[i]) * removed.echo[i] / kFrame;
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
    if (echo[f] > 0 && e < echo[f] * kBelowEcho * kAboveEcho) continue;
    if (++standing >= kMinFrames) return true;
  }
  return false;
}

}  // namespace voxlet
