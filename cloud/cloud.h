// The cloud service (an OpenAI-compatible API) as both recognition and text
// use it: the client value `Groq`, the shared cooldown gate, authenticated
// requests and the warm-up. What is asked of it lives with the asker: the
// transcription request in recognition/transcription.h, chat in
// cloud/chat.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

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

// The HTTP client the requests go through (cloud/http_client.h).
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

// A value with a new in-process client of `overallTimeout` and a new open
// gate.
Groq newGroq(Secret key, std::chrono::milliseconds overallTimeout);

// Why nothing may be sent to the cloud now: "cloud processing disabled or
// missing key" when the "engine" setting is "offline" or the key is empty;
// no error otherwise. post() and warm() ask it themselves; a caller with
// work to do before posting (an upload to encode) asks first.
Error cloudRefusal(const Groq& g);

// POSTs `body` to the API base + `path` with only Authorization, Content-Type
// and what HTTP requires. Refuses as cloudRefusal() says, and with
// apiBase()'s error for a refused base; nothing is sent then. A transport
// error is returned as curl reports it (lower-case), and once the context has
// ended its error (errCanceled() / errDeadlineExceeded()); a status other than
// 200 is "Groq HTTP %d" (the body is not read); a 200 body is read through a
// 1 MiB limit and its first JSON value stored in `dest` (a value that does not
// end within the limit is a decoding error). `onSending`, when given, runs
// once on this thread as soon as the body's first bytes are sent (not at all
// when the request fails before that). Any thread.
Error post(const Groq& g, const Ctx& ctx, std::string_view path, std::string_view contentType,
           std::string_view body, Json& dest, const std::function<void()>* onSending = nullptr);

// The first JSON value of a 200 reply body, as post() decodes it: a body
// longer than 1 MiB counts as cut there. Pure; any thread.
Error decodeReply(std::string_view body, Json& dest);

// Decoding a reply into a record: a member may be absent or null; one of
// another type is an error, as is a value that is neither an object nor null
// (`what` names it in the message).
Error expectObject(const Json& j, const char* what);

// A HEAD request to the API host's root under a 1.5 s deadline, without
// Authorization, so the next request finds an open connection. Skipped for the
// "offline" engine, an empty key, or "fallback" while the gate cools. Errors
// are ignored.
void warm(const Groq& g, const Ctx& ctx);

// True while the gate is closed (now < retryAt); false without a gate.
bool cooling(const Groq& g);

}  // namespace voxlet
