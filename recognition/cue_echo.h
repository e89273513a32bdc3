// Taking the start cue back out of a recording. A microphone that hears the
// speakers records the "on" cue the daemon plays as the recording begins; a
// recogniser writes such a tone down as a word. The cue's samples are known,
// so its echo is found in the clip and the best linear fit of it (gain,
// delay and a short room response) is subtracted: speech spoken over the cue
// stays. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace voxlet {

// A sound cue as 16 kHz mono samples, from a 16-bit PCM WAV file at 16 or
// 48 kHz (mono or stereo, first channel). Empty on any trouble.
std::vector<float> loadCue(const std::string& path);

// What was taken out of a clip: the estimated echo, `echo[i]` removed from
// sample `at + i`. Empty when the cue was not found.
struct CueEcho {
  size_t at = 0;
  std::vector<float> echo;
  float match = 0;  // normalised correlation of the cue with the clip where it was found
};

// Looks for `cue` starting between sample `from` and sample `to` of `clip`
// (16-bit little-endian mono PCM at 16 kHz), or up to one cue's length
// earlier (a cue that began before the recorder's first sample is found by
// what the clip holds of it) and, where it is found, subtracts its echo from
// `clip` in place. Leaves `clip` unchanged when the cue is not there.
CueEcho removeCue(std::string& clip, const std::vector<float>& cue, size_t from, size_t to);

}  // namespace voxlet
