#include "recognition/cue_echo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include "recognition/audio.h"

namespace voxlet {

namespace {

constexpr size_t kMaxCueFileBytes = 1 << 20;
// The echo is fitted with a filter of kTaps samples starting kLead samples
// before the best match. A cue of pure notes matches almost as well a few of
// its periods off, so the filter reaches 8 ms either side of the match, and
// covers as much of the room's response after it.
constexpr size_t kTaps = 256;
constexpr size_t kLead = 128;
// Below this normalised correlation the cue is taken as not heard.
constexpr float kMinMatch = 0.2f;
// How far after the cue's end the fit reaches (a room's tail, a repeated
// piece), and how far a piece of it may sit off the cue's alignment.
constexpr size_t kAfter = 1600;
constexpr size_t kMaxPieceShift = 480;
// The coarse search runs on sums of kDecimate samples: the cue's notes lie
// far below the 2 kHz that leaves.
constexpr size_t kDecimate = 4;

uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

std::vector<float> samplesOf(const std::string& clip) {
  std::vector<float> y(clip.size() / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(clip.data());
  for (size_t i = 0; i < y.size(); i++) y[i] = sampleAt(p + 2 * i);
  return y;
}

// A low-pass at 7 kHz for 48 kHz samples, then every third one.
std::vector<float> from48k(const std::vector<float>& x) {
  constexpr int kHalf = 31;
  constexpr double kPi = 3.14159265358979323846;
  const double cutoff = 7000.0 / 48000.0;
  std::vector<double> h(2 * kHalf + 1);
  double sum = 0;
  for (int i = -kHalf; i <= kHalf; i++) {
    double sinc = i == 0 ? 2 * cutoff : std::sin(2 * kPi * cutoff * i) / (kPi * i);
    double window = 0.54 + 0.46 * std::cos(kPi * i / kHalf);
    h[i + kHalf] = sinc * window;
    sum += h[i + kHalf];
  }
  std::vector<float> out;
  out.reserve(x.size() / 3 + 1);
  for (size_t n = 0; n < x.size(); n += 3) {
    double acc = 0;
    for (int i = -kHalf; i <= kHalf; i++) {
      long j = static_cast<long>(n) - i;
      if (j >= 0 && j < static_cast<long>(x.size())) acc += h[i + kHalf] * x[j];
    }
    out.push_back(static_cast<float>(acc / sum));
  }
  return out;
}

std::vector<float> decimated(const float* x, size_t n) {
  std::vector<float> d(n / kDecimate);
  for (size_t i = 0; i < d.size(); i++) {
    float acc = 0;
    for (size_t k = 0; k < kDecimate; k++) acc += x[kDecimate * i + k];
    d[i] = acc;
  }
  return d;
}

// The lag in [from, to] where `cue` correlates best with `y`, normalised by
// both energies, with that correlation.
std::pair<size_t, float> bestMatch(const float* y, const float* cue, size_t len, size_t from, size_t to) {
  double cueEnergy = 0;
  for (size_t i = 0; i < len; i++) cueEnergy += double(cue[i]) * cue[i];
  double windowEnergy = 0;
  for (size_t i = 0; i < len; i++) windowEnergy += double(y[from + i]) * y[from + i];
  size_t best = from;
  float bestScore = -1;
  for (size_t lag = from; lag <= to; lag++) {
    if (lag > from) {
      windowEnergy += double(y[lag + len - 1]) * y[lag + len - 1] - double(y[lag - 1]) * y[lag - 1];
      windowEnergy = std::max(windowEnergy, 0.0);
    }
    double dot = 0;
    for (size_t i = 0; i < len; i++) dot += double(y[lag + i]) * cue[i];
    double denom = std::sqrt(windowEnergy * cueEnergy);
    float score = denom > 0 ? static_cast<float>(dot / denom) : 0;
    if (score > bestScore) {
      bestScore = score;
      best = lag;
    }
  }
  return {best, bestScore};
}

// Solves (a) x = b for a symmetric positive definite `a` (n by n, row-major)
// by Cholesky; false when it is not positive definite.
bool solve(std::vector<double> a, std::vector<double>& b, size_t n) {
  for (size_t j = 0; j < n; j++) {
    double d = a[j * n + j];
    for (size_t k = 0; k < j; k++) d -= a[j * n + k] * a[j * n + k];
    if (d <= 0) return false;
    d = std::sqrt(d);
    a[j * n + j] = d;
    for (size_t i = j + 1; i < n; i++) {
      double s = a[i * n + j];
      for (size_t k = 0; k < j; k++) s -= a[i * n + k] * a[j * n + k];
      a[i * n + j] = s / d;
    }
  }
  for (size_t i = 0; i < n; i++) {
    double s = b[i];
    for (size_t k = 0; k < i; k++) s -= a[i * n + k] * b[k];
    b[i] = s / a[i * n + i];
  }
  for (size_t i = n; i-- > 0;) {
    double s = b[i];
    for (size_t k = i + 1; k < n; k++) s -= a[k * n + i] * b[k];
    b[i] = s / a[i * n + i];
  }
  return true;
}


// A player or graph that wakes up as the cue starts may drop or repeat a few
// milliseconds of it: the recording then holds pieces of the cue off the
// one alignment the whole fit found. What that fit left is fitted again in
// short overlapping windows, each with its own alignment and a short
// filter, and kept (overlap-added) only where it takes out most of the
// window's energy, as a piece of the cue does and speech does not.
void refitPieces(const std::vector<float>& y, const std::vector<float>& cue, size_t lag, size_t first,
                 std::vector<float>& est) {
  constexpr size_t kWindow = 160, kHop = 80, kPieceTaps = 16, kPieceLead = 8, kStep = 2;
  constexpr double kPi = 3.14159265358979323846;
  const long len = static_cast<long>(cue.size());
  auto c = [&](long x) { return x >= 0 && x < len ? double(cue[x]) : 0.0; };
  std::vector<double> hann(kWindow);
  for (size_t i = 0; i < kWindow; i++) hann[i] = 0.5 - 0.5 * std::cos(2 * kPi * double(i) / kWindow);
  std::vector<float> add(est.size(), 0.0f);
  std::vector<double> r(kWindow), a(kPieceTaps * kPieceTaps), h(kPieceTaps);
  for (size_t s = 0; s + kWindow <= est.size(); s += kHop) {
    const long at = static_cast<long>(first + s);  // the window's first sample in y
    double windowEnergy = 0;
    for (size_t i = 0; i < kWindow; i++) {
      r[i] = y[first + s + i] - est[s + i];
      windowEnergy += r[i] * r[i];
    }
    if (windowEnergy <= 0) continue;
    // The alignment whose cue piece takes the most energy out of the window.
    long bestShift = 0;
    double bestTaken = 0;
    const long lo = static_cast<long>(lag) - static_cast<long>(kMaxPieceShift);
    for (long shift = lo; shift <= static_cast<long>(lag + kMaxPieceShift); shift += kStep) {
      double dot = 0, own = 0;
      for (size_t i = 0; i < kWindow; i++) {
        double v = c(at + static_cast<long>(i) - shift);
        dot += r[i] * v;
        own += v * v;
      }
      if (own > 0 && dot * dot / own > bestTaken) {
        bestTaken = dot * dot / own;
        bestShift = shift;
      }
    }
    if (bestTaken < 0.25 * windowEnergy) continue;
    // A short filter around that alignment, by least squares.
    auto x = [&](size_t k, size_t i) {
      return c(at + static_cast<long>(i) - bestShift + static_cast<long>(kPieceLead) - static_cast<long>(k));
    };
    double trace = 0;
    for (size_t k = 0; k < kPieceTaps; k++) {
      h[k] = 0;
      for (size_t j = 0; j <= k; j++) {
        double sum = 0;
        for (size_t i = 0; i < kWindow; i++) sum += x(k, i) * x(j, i);
        a[k * kPieceTaps + j] = a[j * kPieceTaps + k] = sum;
      }
      for (size_t i = 0; i < kWindow; i++) h[k] += x(k, i) * r[i];
      trace += a[k * kPieceTaps + k];
    }
    if (trace <= 0) continue;
    for (size_t k = 0; k < kPieceTaps; k++) a[k * kPieceTaps + k] += 1e-3 * trace / kPieceTaps;
    if (!solve(a, h, kPieceTaps)) continue;
    std::vector<double> fit(kWindow, 0.0);
    double left = 0;
    for (size_t i = 0; i < kWindow; i++) {
      for (size_t k = 0; k < kPieceTaps; k++) fit[i] += h[k] * x(k, i);
      left += (r[i] - fit[i]) * (r[i] - fit[i]);
    }
    if (left > 0.5 * windowEnergy) continue;
    for (size_t i = 0; i < kWindow; i++) add[s + i] += static_cast<float>(hann[i] * fit[i]);
  }
  for (size_t i = 0; i < est.size(); i++) est[i] += add[i];
}

}  // namespace

std::vector<float> loadCue(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes;
  bytes.resize(kMaxCueFileBytes + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > kMaxCueFileBytes || bytes.size() < 12) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0) return {};
  uint16_t channels = 0, bits = 0, format = 0;
  uint32_t rate = 0;
  const unsigned char* data = nullptr;
  size_t dataBytes = 0;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size = le32(p + at + 4);
    size_t body = at + 8;
    if (size > bytes.size() - body) size = static_cast<uint32_t>(bytes.size() - body);
    if (std::memcmp(p + at, "fmt ", 4) == 0 && size >= 16) {
      format = le16(p + body);
      channels = le16(p + body + 2);
      rate = le32(p + body + 4);
      bits = le16(p + body + 14);
    } else if (std::memcmp(p + at, "data", 4) == 0) {
      data = p + body;
      dataBytes = size;
    }
    at = body + size + (size & 1);
  }
  if (format != 1 || bits != 16 || channels == 0 || !data || (rate != 16000 && rate != 48000)) return {};
  size_t frames = dataBytes / (2u * channels);
  std::vector<float> x(frames);
  for (size_t i = 0; i < frames; i++) x[i] = sampleAt(data + 2 * channels * i);
  return rate == 16000 ? x : from48k(x);
}

CueEcho removeCue(std::string& clip, const std::vector<float>& cue, size_t from, size_t to) {
  CueEcho out;
  const size_t len = cue.size();
  if (len < 4 * kDecimate || clip.size() / 2 < len) return out;
  // The cue may have begun before the recorder's first sample: the clip is
  // searched as if that much silence came before it. Indices below are into
  // that padded clip; sample i of the clip is y[pad + i].
  const size_t pad = len;
  std::vector<float> y(pad, 0.0f);
  {
    std::vector<float> samples = samplesOf(clip);
    y.insert(y.end(), samples.begin(), samples.end());
  }
  const size_t n = y.size();
  from = from + pad > len ? from + pad - len : 0;
  to = std::min(to + pad, n - len);
  if (from > to) return out;

  // Where the cue is: a coarse search, then the exact sample.
  std::vector<float> yd = decimated(y.data(), y.size());
  std::vector<float> cd = decimated(cue.data(), len);
  size_t coarseTo = std::min(to / kDecimate, yd.size() - cd.size());
  auto [coarse, coarseScore] = bestMatch(yd.data(), cd.data(), cd.size(), from / kDecimate, coarseTo);
  (void)coarseScore;
  size_t lo = coarse * kDecimate > 2 * kDecimate ? coarse * kDecimate - 2 * kDecimate : 0;
  size_t hi = std::min(coarse * kDecimate + 2 * kDecimate, n - len);
  auto [lag, score] = bestMatch(y.data(), cue.data(), len, lo, hi);
  out.match = score;
  if (score < kMinMatch) return out;

  // The least-squares filter that maps the cue onto the clip around there:
  // (R + lambda I) h = p, R the cue's autocorrelation (Toeplitz), p the
  // clip's correlation with the cue at each tap's lag. The small ridge keeps
  // the system solvable for a cue of a few pure notes.
  const size_t lead = std::min(kLead, lag);
  const size_t first = lag - lead;  // the lag of tap 0
  std::vector<double> r(kTaps, 0.0);
  for (size_t m = 0; m < kTaps; m++)
    for (size_t i = 0; i + m < len; i++) r[m] += double(cue[i]) * cue[i + m];
  if (r[0] <= 0) return out;
  std::vector<double> a(kTaps * kTaps);
  for (size_t i = 0; i < kTaps; i++)
    for (size_t j = 0; j < kTaps; j++) a[i * kTaps + j] = r[i > j ? i - j : j - i];
  // Where the fit reaches before the clip's first sample, those products are
  // not in the sums: C[k][j] = sum over t in [max(k,j), m) of
  // cue[t-k] cue[t-j], m the padded samples the fit covers, is taken off,
  // from its first row by C[k+1][j+1] = C[k][j] - cue[m-1-k] cue[m-1-j].
  if (first < pad) {
    const size_t m = pad - first;
    auto c = [&](long x) { return x >= 0 && x < static_cast<long>(len) ? double(cue[x]) : 0.0; };
    const size_t span = std::min(m, kTaps);
    std::vector<double> row(span, 0.0);
    for (size_t j = 0; j < span; j++)
      for (size_t t = j; t < m; t++) row[j] += c(static_cast<long>(t)) * c(static_cast<long>(t - j));
    for (size_t d = 0; d < span; d++) {  // the diagonal band k - j = d, and its mirror
      double v = row[d];
      for (size_t j = 0; j + d < span; j++) {
        const size_t k = j + d;
        a[k * kTaps + j] -= v;
        if (d) a[j * kTaps + k] -= v;
        v -= c(static_cast<long>(m) - 1 - static_cast<long>(k)) * c(static_cast<long>(m) - 1 - static_cast<long>(j));
      }
    }
  }
  for (size_t i = 0; i < kTaps; i++) a[i * kTaps + i] += 1e-3 * r[0];
  std::vector<double> h(kTaps, 0.0);
  for (size_t k = 0; k < kTaps; k++)
    for (size_t i = 0; i < len && first + k + i < n; i++) h[k] += double(y[first + k + i]) * cue[i];
  if (!solve(std::move(a), h, kTaps)) return out;

  // The echo the filter predicts.
  const size_t end = std::min(n, lag + len + kAfter);
  std::vector<float> est(end - first, 0.0f);  // est[i] is the echo at y[first + i]
  for (size_t k = 0; k < kTaps; k++) {
    const float tap = static_cast<float>(h[k]);
    for (size_t i = 0; i < len && k + i < est.size(); i++) est[k + i] += tap * cue[i];
  }
  refitPieces(y, cue, lag, first, est);

  // Taken out of the clip.
  const size_t begin = std::max(first, pad);
  if (begin >= end) return out;
  out.at = begin - pad;
  out.echo.assign(est.begin() + static_cast<long>(begin - first), est.end());
  auto* bytes = reinterpret_cast<unsigned char*>(clip.data());
  for (size_t i = 0; i < out.echo.size(); i++) {
    const size_t at = out.at + i;
    float v = std::round(y[pad + at] - out.echo[i]);
    auto sample = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    bytes[2 * at] = static_cast<unsigned char>(static_cast<uint16_t>(sample) & 0xff);
    bytes[2 * at + 1] = static_cast<unsigned char>(static_cast<uint16_t>(sample) >> 8);
  }
  return out;
}

}  // namespace voxlet
