// The transcription request: a prepared clip (see recognize() in
// recognition/engine.h) sent to the cloud as a multipart form, and the
// transcript in its reply.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cloud/cloud.h"

namespace voxlet {

// Transcribes a prepared clip: packs it with uploadAudio under `ctx` as it is
// given (the trimming is the preparation's) and posts a multipart form (model,
// temperature, prompt, language, file) with a random boundary that does not
// occur in the content. The reply must be a JSON object whose "text" is a
// string (or absent/null); anything else is an error. The text has been
// through clean() and may be empty; it is empty whenever the error is set.
// Refusals as post's, before any encoding. `onSending`, when given, runs once
// on this thread as soon as the form's first bytes are sent (not at all when
// the request fails before that). `language`, when given, stands for the
// "language" setting. Any thread.
Result<std::string> hear(const Groq& g, const Ctx& ctx, std::string_view clip,
                         const std::function<void()>& onSending = nullptr,
                         const std::optional<std::string>& language = std::nullopt);

// The transcript in a 200 reply body, decoded as hear() does (the first JSON
// value within the 1 MiB limit, an object whose "text" is a string, then
// clean()). Pure; any thread.
Result<std::string> transcriptFromBody(std::string_view body);

}  // namespace voxlet
