#include "cloud/chat.h"

#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace voxlet {

std::string chatRequestBody(std::string_view instruction, std::string_view input) {
  auto message = [](std::string_view content, const char* role) {
    Json m = Json::object();
    m["content"] = std::string(content);
    m["role"] = role;
    return m;
  };
  Json body = Json::object();
  body["include_reasoning"] = false;
  body["messages"] = Json::array({message(instruction, "system"), message(input, "user")});
  body["model"] = "openai/gpt-oss-20b";
  body["reasoning_effort"] = "low";
  body["temperature"] = 0;
  return dumpJson(body);
}

namespace {

struct ChatChoice {
  std::string content;
  std::string finish;
};

Error decodeChat(const Json& reply, std::vector<ChatChoice>& choices) {
  if (Error e = expectObject(reply, "chat reply"); e) return e;
  const Json* list = findMember(reply, "choices");
  if (!list || list->is_null()) return Error();
  if (!list->is_array()) return Error::make("json: member \"choices\" is not an array");
  for (const Json& item : *list) {
    ChatChoice c;
    if (Error e = expectObject(item, "choice"); e) return e;
    if (const Json* msg = findMember(item, "message")) {
      if (Error e = expectObject(*msg, "message"); e) return e;
      if (Error e = readMember(*msg, "content", c.content); e) return e;
    }
    if (Error e = readMember(item, "finish_reason", c.finish); e) return e;
    choices.push_back(std::move(c));
  }
  return Error();
}

Result<std::string> chatTextOf(const Json& reply) {
  std::vector<ChatChoice> choices;
  if (Error err = decodeChat(reply, choices); err) return {"", err};
  if (choices.empty()) return {"", Error::make("chat reply without choices")};
  if (choices[0].finish != "stop")
    return {"", Error::make("chat reply cut short (finish reason \"" + choices[0].finish + "\")")};
  return {std::string(trimSpace(choices[0].content)), Error()};
}

}  // namespace

Result<std::string> chat(const Groq& g, const Ctx& ctx, std::string_view instruction, std::string_view input) {
  Json reply;
  if (Error err = post(g, ctx, "chat/completions", "application/json", chatRequestBody(instruction, input), reply); err)
    return {"", err};
  return chatTextOf(reply);
}

Result<std::string> chatTextFromBody(std::string_view body) {
  Json reply;
  if (Error err = decodeReply(body, reply)) return {"", err};
  return chatTextOf(reply);
}

}  // namespace voxlet
