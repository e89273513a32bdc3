// Turning a recorded clip (16-bit little-endian mono PCM at 16 kHz) into what
// a recogniser is given. Stateless; safe from any thread. No audio is ever
// written to disk: external programs get it on standard input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/process.h"

namespace voxlet {

constexpr size_t kBytesPerSecond = 32000;

// The shortest clip worth recognising: 0.15 s. The daemon, the Studio and the
// page's live segments all hold back anything shorter; the page reads a
// generated copy (studio/shared_rules.cpp).
constexpr size_t kMinClipBytes = 4800;

// The 16-bit little-endian sample that begins at `p`.
inline int16_t sampleAt(const unsigned char* p) { return static_cast<int16_t>(p[0] | p[1] << 8); }

// Cuts the quiet lead-in and tail down to a 0.3 s margin. Returns a view into
// `clip` (or `clip` itself for short, odd-length or all-quiet clips).
std::string_view trimEdges(std::string_view clip);

// With the "denoise" setting exactly "on", runs the clip through ffmpeg's
// noise filter under a 1.2 s deadline; on any trouble returns `clip` as given.
std::string reduceNoise(const Ctx& ctx, std::string clip);

struct Upload {
  std::string name;   // "speech.flac" or "speech.wav"
  std::string bytes;
};

// FLAC (through `flac`, 120 ms deadline) for clips of four seconds or more
// when that is smaller; otherwise, or on any trouble, a 44-byte WAV header and
// the samples. Never fails.
Upload uploadAudio(const Ctx& ctx, std::string_view clip);

// Runs `flac` on the clip: its standard output and the run's error.
ProcessResult encodeFLAC(const Ctx& ctx, std::string_view clip);

// The 44-byte WAV header for `pcmBytes` bytes of the clip format.
std::string wavHeader(size_t pcmBytes);

}  // namespace voxlet
