/*
 * Prepares recorded PCM for a recogniser: cuts quiet edges, filters noise through ffmpeg and packs
 * the samples as FLAC or WAV. The steps are free functions that share no state, and the caller
 * picks which to run. reduceNoise and uploadAudio put a short deadline around the program they
 * start and fall back on the samples they were given, so a slow or failing program costs time but
 * not the clip.
 */
#include "recognition/audio.h"

#include <cstdint>

#include "store/settings.h"

namespace voxlet {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMargin = 9600;           // 0.3 s on each side
constexpr size_t kFlacFrom = 4 * kBytesPerSecond;
constexpr auto kDenoiseDeadline = 1200ms;
constexpr auto kFlacDeadline = 120ms;

// Quiet means -31..31: adding 31 maps exactly that range onto 0..62.
inline bool quietAt(const unsigned char* p) {
  uint16_t sample = static_cast<uint16_t>(p[0] | (p[1] << 8));
  // The sum is cut back to 16 bits so that negatives wrap: -31 is stored as 65505 and gives 0,
  // while -32 gives 65535 and counts as loud.
  return static_cast<uint16_t>(sample + 31) < 63;
}

void putLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string_view trimEdges(std::string_view clip) {
  if (clip.size() < kBytesPerSecond || clip.size() % 2 != 0) return clip;
  const auto* data = reinterpret_cast<const unsigned char*>(clip.data());
  size_t first = 0;
  while (first < clip.size() && quietAt(data + first)) first += 2;
  // Past this point a loud sample exists at `first`, and the backward scan stops there at the
  // latest.
  if (first == clip.size()) return clip;
  size_t last = clip.size();
  while (last > first && quietAt(data + last - 2)) last -= 2;
  // Compared before subtracting because size_t would wrap below zero: a first loud sample at byte
  // 16000 gives 6400, one at 4000 gives 0.
  size_t start = first > kMargin ? first - kMargin : 0;
  size_t stop = last + kMargin < clip.size() ? last + kMargin : clip.size();
  return clip.substr(start, stop - start);
}

std::string reduceNoise(const Ctx& ctx, std::string clip) {
  if (setting("denoise") != "on") return clip;
  Ctx deadline = Context::withTimeout(ctx, kDenoiseDeadline);
  ProcessSpec cmd({"ffmpeg", "-nostdin", "-loglevel", "error", "-threads", "1", "-filter_threads", "1",
                    "-f", "s16le", "-ar", "16000", "-ac", "1", "-i", "pipe:0", "-af",
                    "apad=pad_len=800,highpass=f=75,afftdn=nr=8:nf=-38:tn=1", "-f", "s16le", "pipe:1"});
  ProcessResult res = runProcess(deadline, cmd, clip);
  deadline->cancel();
  // apad adds 800 samples, so a complete run returns more bytes than it got; fewer mean that the
  // output was cut short.
  if (res.err.ok() && res.output.size() >= clip.size()) return std::move(res.output);
  return clip;
}

ProcessResult encodeFLAC(const Ctx& ctx, std::string_view clip) {
  ProcessSpec cmd({"flac", "-s", "-1", "--no-padding", "--no-seektable", "--force-raw-format",
                    "--endian=little", "--sign=signed", "--channels=1", "--bps=16", "--sample-rate=16000",
                    "-c", "-"});
  return runProcess(ctx, cmd, clip);
}

std::string wavHeader(size_t pcmBytes) {
  auto n = static_cast<uint32_t>(pcmBytes);
  std::string h;
  h.reserve(44);
  h += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
  putLE(h, n + 36, 4);
  h += "WAVE";
  h += "fmt ";
  putLE(h, 16, 4);
  putLE(h, 1, 2);      // integer PCM
  putLE(h, 1, 2);      // mono
  putLE(h, 16000, 4);  // samples per second
  putLE(h, 32000, 4);  // bytes per second
  putLE(h, 2, 2);      // bytes per frame
  putLE(h, 16, 2);     // bits per sample
  h += "data";
  putLE(h, n, 4);
  return h;
}

Upload uploadAudio(const Ctx& ctx, std::string_view clip) {
  if (clip.size() >= kFlacFrom) {
    Ctx deadline = Context::withTimeout(ctx, kFlacDeadline);
    ProcessResult flac = encodeFLAC(deadline, clip);
    deadline->cancel();
    if (flac.err.ok() && flac.output.size() >= 4 && flac.output.compare(0, 4, "fLaC") == 0 &&
        flac.output.size() < clip.size())
      return {"speech.flac", std::move(flac.output)};
  }
  Upload wav{"speech.wav", wavHeader(clip.size())};
  wav.bytes.append(clip);
  return wav;
}

}  // namespace voxlet
