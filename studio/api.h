// The Studio API: every path but "/partial", after the server has checked
// the host, the method, the origin and the token and chosen the key.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cloud/cloud.h"
#include "recognition/engine.h"
#include "studio/studio.h"

namespace voxlet {

// Answers one API call with the value to write as JSON, or an error (which
// the server reports with its fixed message). Recognition and chat run under
// the call's context, so a client that goes away abandons them. Any thread.
Result<Json> studioRequest(const Groq& g, StudioCall& call);

// Recognises the PCM of a "/hear" call by the engine setting, taking the
// Studio's turn at the local recogniser (one run at a time, in the order
// asked for) when the setting sends it there.
Recognition transcribe(const Groq& g, const Ctx& ctx, std::string pcm);

// The spoken edit of a selection by the chat model: the trimmed replacement,
// or "rewrite failed" for any failure or an answer that did not stop on its
// own or is blank.
Result<std::string> rewrite(const Groq& g, const Ctx& ctx, std::string_view text, std::string_view instruction);

// The test of a /save value for the setting `name`; false for unknown names.
bool validSetting(std::string_view name, std::string_view value);

}  // namespace voxlet
