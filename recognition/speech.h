// Whether a clip holds speech at all, so that a press with nothing said is
// not sent: a recogniser given room noise alone writes down invented words.
// Conservative on purpose: it only answers false for a clip whose level
// never rises clearly above its own steady floor (a room, a fan, a hum), so
// soft speech passes. Stateless; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "recognition/cue_echo.h"

namespace voxlet {

// True when `clip` (16-bit little-endian mono PCM at 16 kHz) holds at least
// 100 ms of sound standing 8 dB or more above the clip's steady floor. Where
// `removed` names cue echoes taken out of the clip, a frame there counts only
// where the removal left a quarter or more of its energy.
bool holdsSpeech(std::string_view clip, const std::vector<CueEcho>& removed = {});

}  // namespace voxlet
