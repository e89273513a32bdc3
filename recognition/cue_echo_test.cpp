/*
 * Exercises the cue loader, the cue canceller and the speech gate on signals built in memory, so
 * the exact echo, speech and noise are known and the result can be measured against them. Signals
 * are mixed as doubles, turned into 16-bit PCM for the code under test, and decoded again to
 * compare energies. Cue tests read the real cue from the source tree, then pass a synthetic room
 * echo of it through removeCue. The gate tests run holdsSpeech on plain mixtures and on clips
 * removeCue has already changed, handing it the returned CueEcho too. Noise generators take fixed
 * seeds, which keeps runs repeatable.
 */
#include "recognition/cue_echo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "recognition/speech.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

const std::string kOnCue = std::string(VOXLET_SOURCE_DIR) + "/ui/on.wav";

// Decodes little-endian 16-bit PCM. Both bytes go through unsigned char so that a low byte of 0x80
// or more does not sign-extend over the high one; the cast to int16_t then restores the sign, so
// bytes FE FF give 0xFFFE, which is -2. An odd last byte is dropped.
std::vector<double> toSamples(const std::string& pcm) {
  std::vector<double> x(pcm.size() / 2);
  for (size_t i = 0; i < x.size(); i++)
    x[i] = static_cast<int16_t>(static_cast<unsigned char>(pcm[2 * i]) | static_cast<unsigned char>(pcm[2 * i + 1]) << 8);
  return x;
}

// Clamps before rounding, so a mixture that overshoots saturates at the 16-bit limits instead of
// wrapping to the opposite sign.
std::string toPcm(const std::vector<double>& x) {
  std::string pcm(x.size() * 2, '\0');
  for (size_t i = 0; i < x.size(); i++)
    testing::putSample(pcm, 2 * i, static_cast<int16_t>(std::lround(std::clamp(x[i], -32768.0, 32767.0))));
  return pcm;
}

// The sum of squares over [from, to), with `to` cut at the vector's end.
double energy(const std::vector<double>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < x.size(); i++) e += x[i] * x[i];
  return e;
}

// Cosine similarity with no mean removed, over the shorter length. It ignores overall gain, so it
// checks shape and not level. If either input is silent it is 0/0, a NaN, which fails a
// greater-than check.
double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); i++) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

// The cue as a room would give it back: delayed, quieter, with a second
// path 2.5 ms later (a wall), and a player that runs it through its own
// resampler (a slight smoothing).
std::vector<double> roomEcho(const std::vector<float>& cue, size_t length, size_t delay, double gain) {
  std::vector<double> out(length, 0.0);
  for (size_t i = 0; i < cue.size(); i++) {
    // The weights add up to 1, so the smoothing leaves slow parts of the cue at their level;
    // neighbours past either end count as zero.
    double smoothed = 0.25 * (i > 0 ? cue[i - 1] : 0) + 0.5 * cue[i] + 0.25 * (i + 1 < cue.size() ? cue[i + 1] : 0);
    if (delay + i < length) out[delay + i] += gain * smoothed;
    // The second path is inverted and 40 samples late, well within the 256 taps removeCue fits, so
    // one linear filter can describe both paths.
    if (delay + 40 + i < length) out[delay + 40 + i] -= 0.3 * gain * smoothed;
  }
  return out;
}

TEST(CueEcho, LoadsTheInstalledCueAt16kHz) {
  std::vector<float> cue = loadCue(kOnCue);
  // 0.22 s at 48 kHz, a third of the samples at 16 kHz.
  ASSERT_EQ(cue.size(), 10560u / 3);
  float peak = 0;
  for (float v : cue) peak = std::max(peak, std::fabs(v));
  // -12 dBFS is a peak of about 0.25 * 32767 = 8231; the two bounds, about 6553 and 9830, leave
  // room for what resampling does to it.
  EXPECT_GT(peak, 32767 * 0.2);  // normalised to -12 dBFS
  EXPECT_LT(peak, 32767 * 0.3);
  EXPECT_TRUE(loadCue("/nonexistent/on.wav").empty());
  // A file that opens but does not start with a RIFF header must give an empty cue, just like a
  // missing one.
  EXPECT_TRUE(loadCue(VOXLET_SOURCE_DIR "/ui/voxlet.svg").empty());
}

// A cue heard alone, and one with speech over it: the cue's energy falls by
// at least 30 dB and the speech is what remains.
TEST(CueEcho, TakesTheCueOutAndKeepsSpeechOverIt) {
  std::vector<float> cue = loadCue(kOnCue);
  ASSERT_FALSE(cue.empty());
  // 2411 is not a multiple of 4, so the coarse search on sums of four samples cannot land on it
  // and the sample-exact search has to.
  const size_t length = 32000, delay = 2411;
  std::vector<double> echo = roomEcho(cue, length, delay, 0.7);
  std::vector<double> speech = toSamples(testing::speechLikePcm(length));
  for (bool speaking : {false, true}) {
    SCOPED_TRACE(speaking ? "speech over the cue" : "the cue alone");
    std::vector<double> heard(length);
    for (size_t i = 0; i < length; i++) heard[i] = echo[i] + (speaking ? speech[i] : 0);
    std::string clip = toPcm(heard);
    CueEcho removed = removeCue(clip, cue, 0, 16000);
    ASSERT_FALSE(removed.echo.empty());
    std::vector<double> left = toSamples(clip);
    std::vector<double> residual(length);
    // With the known speech subtracted, what remains is leftover cue plus any speech the fit
    // wrongly took, so both kinds of error count against the 30 dB.
    for (size_t i = 0; i < length; i++) residual[i] = left[i] - (speaking ? speech[i] : 0);
    double before = energy(echo, 0, length), after = energy(residual, 0, length);
    // A ratio of energies, hence 10 and not 20: 30 dB means at most a thousandth of the echo's
    // energy is left.
    double db = 10 * std::log10(before / after);
    EXPECT_GE(db, 30) << "the cue is only " << db << " dB down";
    if (speaking) {
      EXPECT_GT(correlation(left, speech), 0.999);
    }
  }
}

// A recorder that starts after the player has the cue's end only.
TEST(CueEcho, FindsACueThatBeganBeforeTheClip) {
  std::vector<float> cue = loadCue(kOnCue);
  const size_t length = 32000, cut = 1200;
  std::vector<double> whole = roomEcho(cue, length + cut, 0, 0.8);
  // Dropping the first 1200 samples leaves 2320 of the cue's 3520, as if it had started 1200
  // samples before the clip.
  std::vector<double> echo(whole.begin() + cut, whole.end());
  std::string clip = toPcm(echo);
  CueEcho removed = removeCue(clip, cue, 0, 8000);
  ASSERT_FALSE(removed.echo.empty());
  // The match lies in the silence removeCue pads in front, so the reported start is clamped to the
  // clip's first sample.
  EXPECT_EQ(removed.at, 0u);
  double db = 10 * std::log10(energy(echo, 0, length) / energy(toSamples(clip), 0, length));
  EXPECT_GE(db, 30);
}

TEST(CueEcho, LeavesAClipWithoutTheCueAlone) {
  std::vector<float> cue = loadCue(kOnCue);
  std::string clip = testing::speechLikePcm(32000);
  const std::string original = clip;
  CueEcho removed = removeCue(clip, cue, 0, 16000);
  EXPECT_TRUE(removed.echo.empty());
  EXPECT_EQ(clip, original);
  // Nothing to search: a clip shorter than the cue, or an empty range.
  std::string shortClip = testing::speechLikePcm(1000);
  EXPECT_TRUE(removeCue(shortClip, cue, 0, 16000).echo.empty());
  // The end of the range is clamped to the last lag where a whole cue fits, which falls before the
  // start at 40000, so the search is refused.
  EXPECT_TRUE(removeCue(clip, cue, 40000, 50000).echo.empty());
  EXPECT_TRUE(removeCue(clip, {}, 0, 16000).echo.empty());
}

// Seeded noise shaped like a room's: mostly low, falling with frequency.
std::vector<double> roomNoise(size_t length, double dbfs, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0, 1);
  std::vector<double> x(length);
  double b0 = 0, b1 = 0, b2 = 0;
  for (auto& v : x) {
    double w = n(rng);  // Paul Kellet's economy pink filter
    b0 = 0.99765 * b0 + w * 0.0990460;
    b1 = 0.96300 * b1 + w * 0.2965164;
    b2 = 0.57000 * b2 + w * 1.0526913;
    v = b0 + b1 + b2 + w * 0.1848;
  }
  // Scales by the measured level, so the result has the requested RMS whatever the filter's gain:
  // -40 dBFS gives 0.01 * 32767, about 328.
  double rms = std::sqrt(energy(x, 0, length) / length);
  for (auto& v : x) v *= std::pow(10, dbfs / 20) * 32767 / rms;
  return x;
}

// Decibels of amplitude: -20 multiplies each sample by 0.1. The vector is taken by value, so the
// caller's speech stays intact for other cases.
std::vector<double> scaled(std::vector<double> x, double db) {
  for (auto& v : x) v *= std::pow(10, db / 20);
  return x;
}

TEST(SpeechGate, SendsSpeechAndRefusesClipsWithNothingSaid) {
  const size_t len = 24000;
  std::vector<double> speech = toSamples(testing::speechLikePcm(len));
  std::vector<double> speechWithPause(len, 0.0);
  for (size_t i = 8000; i < len; i++) speechWithPause[i] = speech[i];
  // Adds onto its own copy of `a`; `b` must be at least as long.
  auto sum = [](std::vector<double> a, const std::vector<double>& b) {
    for (size_t i = 0; i < a.size(); i++) a[i] += b[i];
    return a;
  };
  struct Case {
    const char* name;
    std::vector<double> clip;
    bool speech;
  } cases[] = {
      {"room noise at -60 dBFS", roomNoise(len, -60, 1), false},
      {"room noise at -50 dBFS", roomNoise(len, -50, 2), false},
      {"room noise at -40 dBFS", roomNoise(len, -40, 3), false},
      {"room noise at -30 dBFS", roomNoise(len, -30, 4), false},
      {"a steady tone", toSamples(testing::tonePcm(len, 8000)), false},
      {"digital silence", std::vector<double>(len, 0.0), false},
      {"a click in silence", [&] { std::vector<double> x(len, 0.0); x[5000] = 20000; x[5001] = -20000; return x; }(),
       false},
      {"speech", speech, true},
      {"speech 30 dB down", scaled(speech, -30), true},
      {"speech 40 dB down", scaled(speech, -40), true},
      {"speech after a pause", speechWithPause, true},
      {"speech 20 dB down in room noise at -50 dBFS", sum(scaled(speech, -20), roomNoise(len, -50, 5)), true},
      {"speech in room noise at -40 dBFS", sum(speech, roomNoise(len, -40, 6)), true},
      {"soft speech 6 dB above room noise", sum(scaled(speech, -20), roomNoise(len, -47, 8)), true},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the name tells
  // which one failed.
  for (const Case& c : cases) EXPECT_EQ(holdsSpeech(toPcm(c.clip)), c.speech) << c.name;
}

// With the cue taken out, what is left of it is no speech; speech over it is.
TEST(SpeechGate, TheCuesResidueIsNoSpeech) {
  std::vector<float> cue = loadCue(kOnCue);
  const size_t len = 24000;
  std::vector<double> echo = roomEcho(cue, len, 1800, 0.9);
  std::vector<double> quietRoom = roomNoise(len, -70, 7);
  std::vector<double> heard(len);
  for (size_t i = 0; i < len; i++) heard[i] = echo[i] + quietRoom[i];
  std::string silentStart = toPcm(heard);
  // Shows that the gate does open for this clip before removal; otherwise the refusal below would
  // prove nothing about the cue being taken out.
  EXPECT_TRUE(holdsSpeech(silentStart)) << "the cue itself stands out of a quiet room";
  CueEcho removed = removeCue(silentStart, cue, 0, 8000);
  ASSERT_FALSE(removed.echo.empty());
  EXPECT_FALSE(holdsSpeech(silentStart, {removed}));

  std::vector<double> speech = toSamples(testing::speechLikePcm(len));
  std::vector<double> both(len);
  for (size_t i = 0; i < len; i++) both[i] = echo[i] + speech[i];
  std::string spoken = toPcm(both);
  removed = removeCue(spoken, cue, 0, 8000);
  // The counterpart of the refusal above: the same echo removed from under speech must not make
  // the gate discard the clip.
  EXPECT_TRUE(holdsSpeech(spoken, {removed}));
}

}  // namespace
}  // namespace voxlet
