// Chat completions: one instruction and one input, one answer.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cloud/cloud.h"

namespace voxlet {

// One chat-completions exchange: the system `instruction` and the user
// `input`. The reply counts only when post succeeded, there is a choice and the
// first choice finished with "stop"; then its content, trimmed. Otherwise an
// error.
Result<std::string> chat(const Groq& g, const Ctx& ctx, std::string_view instruction, std::string_view input);

// The chat request body, members in the order the service expects.
std::string chatRequestBody(std::string_view instruction, std::string_view input);

// The answer in a chat reply body, decoded and checked as chat() does.
// Pure; any thread.
Result<std::string> chatTextFromBody(std::string_view body);

}  // namespace voxlet
