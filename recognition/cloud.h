// The only way to the cloud service (an OpenAI-compatible API): the client
// value `Groq`, the shared cooldown gate, authenticated requests, the
// transcription request and the chat request format.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"

namespace voxlet {

// One atomic 64-bit value: Unix milliseconds before which fallback mode does
// not try the cloud; 0 means open. Only engine selection writes it.
struct CloudGate {
  std::atomic<int64_t> retryAt{0};
};

// The HTTP client the requests go through (recognition/http_client.h).
class HttpClient;

// The cloud client value, copied freely between tasks. `key` and `client`
// never change after it is built; every copy shares the one key in memory.
// `gate` may be null (then nothing cools).
struct Groq {
  Secret key;
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<CloudGate> gate;

  // The same client and gate with another key.
  Groq withKey(Secret otherKey) const { return Groq{std::move(otherKey), client, gate}; }
};

// The status code of an HTTP status line ("HTTP/1.1 200 OK\r\n"): exactly
// three digits after the first space, 100 to 999; 0 when the line is no
// status line or the code is malformed or out of range.
int httpStatus(std::string_view statusLine);

// A value with a new in-process client of `overallTimeout` and a new open
// gate.
Groq newGroq(Secret key, std::chrono::milliseconds overallTimeout);

// The API base: $VOXLET_API_BASE (unset or empty: "https://api.groq.com/openai/v1/"),
// always ending in '/'. An error when it is not https, unless its host is
// loopback (127.0.0.0/8 written as four decimal numbers, [::1], localhost) and
// it is plain http, so the key never crosses a network in the clear; also an
// error when it carries credentials, a query or a fragment, or is no address.
// Read afresh on every request, and checked by the client that sends it.
Result<std::string> apiBase();
// The same for `value` in place of the environment's (empty: the default).
Result<std::string> apiBaseOf(std::string_view value);

// POSTs `body` to the API base + `path` with only Authorization, Content-Type
// and what HTTP requires. Refuses with "cloud processing disabled or missing
// key" when the "engine" setting is "offline" or the key is empty, and with
// apiBase()'s error for a refused base; nothing is sent then. A transport
// error is returned as curl reports it (lower-case), and once the context has
// ended its error (errCanceled() / errDeadlineExceeded()); a status other than
// 200 is "Groq HTTP %d" (the body is not read); a 200 body is read through a
// 1 MiB limit and its first JSON value stored in `dest` (a value that does not
// end within the limit is a decoding error). Any thread.
Error post(const Groq& g, const Ctx& ctx, std::string_view path, std::string_view contentType,
           std::string_view body, Json& dest);

// Transcribes a clip: trims it, packs it with uploadAudio under `ctx` and
// posts a multipart form (model, temperature, prompt, language, file) with a
// random boundary that does not occur in the content. The reply must be a JSON
// object whose "text" is a string (or absent/null); anything else is an error.
// The text has been through clean() and may be empty; it is empty whenever the
// error is set. Refusals as post's, before any encoding. `onSending`, when
// given, runs once on this thread as soon as the form's first bytes are sent
// (not at all when the request fails before that). `language`, when given,
// stands for the "language" setting. Any thread.
Result<std::string> hear(const Groq& g, const Ctx& ctx, std::string_view clip,
                         const std::function<void()>& onSending = nullptr,
                         const std::optional<std::string>& language = std::nullopt);

// The transcript in a 200 reply body, decoded as hear() does (the first JSON
// value within the 1 MiB limit, an object whose "text" is a string, then
// clean()). Pure; any thread.
Result<std::string> transcriptFromBody(std::string_view body);

// The answer in a chat reply body, decoded and checked as chat() does.
// Pure; any thread.
Result<std::string> chatTextFromBody(std::string_view body);

// A HEAD request to the API host's root under a 1.5 s deadline, without
// Authorization, so the next request finds an open connection. Skipped for the
// "offline" engine, an empty key, or "fallback" while the gate cools. Errors
// are ignored.
void warm(const Groq& g, const Ctx& ctx);

// True while the gate is closed (now < retryAt); false without a gate.
bool cooling(const Groq& g);

// The prompt hint for a language setting value (possibly empty).
std::string recognitionHint(std::string_view language);

// True when `code` is one of the 98 two-letter language codes (case-sensitive).
bool validLanguage(std::string_view code);

// The 98 language codes validLanguage accepts, in the list's order.
std::vector<std::string> languageCodes();

// One chat-completions exchange: the system `instruction` and the user
// `input`. The reply counts only when post succeeded, there is a choice and the
// first choice finished with "stop"; then its content, trimmed. Otherwise an
// error.
Result<std::string> chat(const Groq& g, const Ctx& ctx, std::string_view instruction, std::string_view input);

// The chat request body, members in the order the service expects.
std::string chatRequestBody(std::string_view instruction, std::string_view input);

}  // namespace voxlet
