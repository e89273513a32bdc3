// Engine selection: cloud, local English recogniser, or cloud with a local
// fallback behind a cooldown gate.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cloud/cloud.h"

namespace voxlet {

struct Recognition {
  std::string text;    // through clean(); may be empty
  bool local = false;  // the local recogniser ran for this result
  Error err;
};

// Reads "engine" and "language" once, prepares the clip once (through the
// denoiser when "denoise" is on, then cut to its edges by trimEdges) and
// recognises that; the clip itself is left as it is. `onLocal`, when given, runs on this
// thread just before the local recogniser starts; `onSending` as hear's, for
// each upload to the cloud; `language`, when given, stands for the setting.
// Errors errEnglishOnly() and errLocalUnavailable() are returned as those
// very values.
Recognition recognize(const Groq& g, const Ctx& ctx, const std::string& clip,
                      const std::function<void()>& onLocal = nullptr,
                      const std::function<void()>& onSending = nullptr,
                      const std::optional<std::string>& language = std::nullopt);

// The cloud's time window in fallback mode: 2 s plus 100 ms per whole second
// of audio, at most 12 s.
std::chrono::milliseconds cloudWindow(size_t clipBytes);

// Runs the embedded English recogniser on a prepared clip (as recognize()
// prepares it), with the pack's interpreter under a 110 s deadline: the
// cleaned text (partial on failure) and the run's error.
Result<std::string> offlineText(const Ctx& ctx, std::string_view clip);

}  // namespace voxlet
