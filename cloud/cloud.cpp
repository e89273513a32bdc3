#include "cloud/cloud.h"

#include "base/wall_clock.h"
#include "cloud/api_base.h"
#include "cloud/http_client.h"
#include "store/settings.h"

namespace voxlet {

namespace {

using namespace std::chrono_literals;

constexpr auto kWarmDeadline = 1500ms;

bool numberChar(char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

// The first JSON value of a body read through the limit.
Error decodeLimited(const HttpClient::Response& res, Json& dest) {
  std::string_view body = res.body;
  if (res.overLimit) body = body.substr(0, kBodyLimit);
  Result<Json> parsed = parseFirstJson(body);
  if (!parsed.ok()) return parsed.err;
  // Objects, arrays, strings and literals cannot end at the cut unless they
  // are whole; a number can, so look at the byte after it.
  if (res.overLimit && parsed.value.is_number() && numberChar(res.body[kBodyLimit]))
    return Error::make("invalid json: value does not end within 1 MiB");
  dest = std::move(parsed.value);
  return Error();
}

}  // namespace

Error expectObject(const Json& j, const char* what) {
  if (j.is_null() || j.is_object()) return Error();
  return Error::make(std::string("json: ") + what + " is not an object");
}

Groq newGroq(Secret key, std::chrono::milliseconds overallTimeout) {
  return Groq{std::move(key), newCurlClient(overallTimeout), std::make_shared<CloudGate>()};
}

Error cloudRefusal(const Groq& g) {
  if (g.key.empty() || setting("engine") == "offline") return Error::make("cloud processing disabled or missing key");
  return Error();
}

Error post(const Groq& g, const Ctx& ctx, std::string_view path, std::string_view contentType,
           std::string_view body, Json& dest, const std::function<void()>* onSending) {
  if (Error refused = cloudRefusal(g)) return refused;
  if (!g.client) return Error::make("no http client");
  HttpClient::Request req;
  req.base = rawApiBase();
  req.path = std::string(path);
  std::string authorization = "Authorization: Bearer ";
  authorization.reserve(authorization.size() + g.key.view().size());
  authorization.append(g.key.view());
  // Moved in, not listed: a braced list would be copied from, and its own
  // copy of the key freed unwiped.
  req.headers.reserve(4);
  req.headers.push_back(std::move(authorization));
  req.headers.push_back("Content-Type: " + std::string(contentType));
  // curl's own headers that HTTP does not require.
  req.headers.push_back("Accept:");
  req.headers.push_back("Expect:");
  req.body = body;
  req.onSending = onSending;
  Result<HttpClient::Response> res = g.client->send(ctx, req);
  wipe(req.headers[0]);
  if (!res.ok()) return res.err;
  if (res.value.status != 200) return Error::make("Groq HTTP " + std::to_string(res.value.status));
  return decodeLimited(res.value, dest);
}

Error decodeReply(std::string_view body, Json& dest) {
  HttpClient::Response res;
  res.overLimit = body.size() > kBodyLimit;
  res.body = std::string(body.substr(0, kBodyLimit + 1));
  return decodeLimited(res, dest);
}

void warm(const Groq& g, const Ctx& ctx) {
  if (setting("engine") == "fallback" && cooling(g)) return;
  if (cloudRefusal(g) || !g.client) return;
  Ctx deadline = Context::withTimeout(ctx, kWarmDeadline);
  HttpClient::Request req;
  req.base = rawApiBase();
  req.root = true;
  req.head = true;
  req.headers = {"Accept:"};
  (void)g.client->send(deadline, req);
  deadline->cancel();
}

bool cooling(const Groq& g) {
  if (!g.gate) return false;
  return unixMillis() < g.gate->retryAt.load();
}

}  // namespace voxlet
