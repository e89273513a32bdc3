// The Studio: a loopback HTTP server that serves the Studio page from the
// executable and answers its API, for one page that holds the start-up token.
// `studio` (studio/server.h) runs it; `studioHandler` is the one request
// handler every request passes through, kept free of the HTTP server so it
// can be driven directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloud/cloud.h"

namespace voxlet {

// The request body limit of every path.
inline constexpr size_t kStudioBodyLimit = 4194304;

// The Studio's timers, in one place. VOXLET_STUDIO_TIMERS="IDLE,TICK,CAPTION"
// (milliseconds) shortens them for tests; a value is honoured only from 10 ms
// up to its default, so the variable can make the Studio end sooner, never
// live longer.
struct StudioTimers {
  std::chrono::milliseconds idle{30 * 60 * 1000};  // after the last authorised request
  std::chrono::milliseconds tick{60 * 1000};       // how often the idle watcher looks
  std::chrono::milliseconds caption{8000};         // a quiet live preview is closed
};
StudioTimers studioTimers();

// One request as the handler sees it.
struct StudioCall {
  std::string method;
  std::string path;  // decoded
  std::map<std::string, std::string> query;  // first value of each parameter
  // Header values by name; names are matched without regard to case.
  std::vector<std::pair<std::string, std::string>> headers;
  // Reads the whole body once, failing beyond `limit` bytes (or on a broken
  // connection). Null: the body is empty.
  std::function<Result<std::string>(size_t limit)> readBody;
  // The request's context: it ends when the client goes away. Made on first
  // use (watching the connection costs a thread), so cheap paths never pay.
  std::function<Ctx()> context;

  // The header's value ("" when absent).
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// What the handler answers. `status` 0 leaves the status to the HTTP layer
// (200, or 206 for a range of a static file).
struct StudioReply {
  int status = 200;
  std::string contentType;
  std::string body;
  // A view of an embedded file instead of `body` (static files).
  std::string_view file;
};

// The three headers every response carries, errors included.
const std::vector<std::pair<std::string, std::string>>& studioSecurityHeaders();

using StudioHandler = std::function<StudioReply(StudioCall& call)>;

// The handler for `origin` ("http://127.0.0.1:PORT") and `token` (64
// lower-case hex digits). It owns the live caption state (closed with the
// caption idle time of `timers`) and stamps the activity time now. Safe to
// call from many threads at once.
StudioHandler studioHandler(const std::string& origin, const std::string& token, const Groq& groq,
                            const StudioTimers& timers = studioTimers());

// Unix milliseconds of the last authorised request (one per process).
int64_t studioLastActivity();
// How many requests have been let in so far (one count per process).
uint64_t studioAuthorisedRequests();

// 32 bytes from the system's secure random source as 64 lower-case hex
// digits.
Result<std::string> studioToken();

// Compares in time that depends only on the lengths: a different length
// fails at once, an equal one is compared over every byte.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace voxlet
