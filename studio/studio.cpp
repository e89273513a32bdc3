/*
 * Answers Studio requests through one handler that runs its checks in a fixed order. The Host
 * header is compared first, then the index page and embedded files are served without a token, and
 * what remains must be a POST with the exact origin and token. A request that gets this far stamps
 * the process-wide activity time and count, which are atomics because handlers run on many
 * threads. It then goes to the live captions or to studioRequest, and a failure in either becomes
 * a fixed text that does not reveal the cause.
 */
#include "studio/studio.h"

#include <atomic>
#include <cstdlib>
#include <span>

#include "base/wall_clock.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/text.h"
#include "recognition/captions.h"
#include "studio/api.h"
#include "studio/embedded.h"

extern const char kStudioIndex[];
extern const std::size_t kStudioIndex_size;

namespace voxlet {

namespace {

std::atomic<int64_t> lastActivity{0};
std::atomic<uint64_t> authorisedRequests{0};

constexpr std::string_view kHostRefused = "Host";
constexpr std::string_view kReopen = "Reopen Studio";
constexpr std::string_view kInvalidAudio = "Invalid audio";
constexpr std::string_view kPreviewUnavailable = "Local preview unavailable";
constexpr std::string_view kRequestFailed = "Request failed. Check the key, connection or local file permissions.";

StudioReply errorReply(int status, std::string_view message) {
  return {status, "text/plain; charset=utf-8", std::string(message) + "\n", {}};
}

StudioReply jsonReply(const Json& value) {
  return {200, "application/json", dumpJson(value, true) + "\n", {}};
}

// The size check comes before each multiplication, so a long run of digits leaves early and cannot
// overflow. With a default of 8000, "1500" gives 1500, while "9", "8001", "15x" and an empty text
// all give 8000.
std::chrono::milliseconds shortened(std::string_view text, std::chrono::milliseconds dflt) {
  int64_t ms = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || ms > dflt.count()) return dflt;
    ms = ms * 10 + (c - '0');
  }
  if (text.empty() || ms < 10 || ms > dflt.count()) return dflt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

StudioTimers studioTimers() {
  StudioTimers t;
  const char* env = std::getenv("VOXLET_STUDIO_TIMERS");
  if (!env) return t;
  std::string_view rest = env;
  std::chrono::milliseconds* slots[] = {&t.idle, &t.tick, &t.caption};
  // Values are taken by position and a missing one keeps its default: "1500,100" sets idle and
  // tick and leaves caption at 8000.
  for (auto* slot : slots) {
    size_t comma = rest.find(',');
    *slot = shortened(rest.substr(0, comma), *slot);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return t;
}

std::string StudioCall::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFoldAscii(k, name)) return v;
  return "";
}

bool StudioCall::hasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (equalFoldAscii(h.first, name)) return true;
  return false;
}

const std::vector<std::pair<std::string, std::string>>& studioSecurityHeaders() {
  static const std::vector<std::pair<std::string, std::string>> kHeaders = {
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'self'; frame-ancestors 'none'; object-src 'none'; base-uri 'none'; form-action 'none'"},
  };
  return kHeaders;
}

int64_t studioLastActivity() { return lastActivity.load(); }

uint64_t studioAuthorisedRequests() { return authorisedRequests.load(); }

Result<std::string> studioToken() { return randomHex(32); }

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  // Differences are gathered rather than returned at the first one, and volatile keeps the
  // compiler from cutting the loop short, so the time does not tell how many characters matched.
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

StudioHandler studioHandler(const std::string& origin, const std::string& token, const Groq& groq,
                            const StudioTimers& timers) {
  auto captions = std::make_shared<Captions>(timers.caption);
  // Without this stamp the activity time would still be 0, the year 1970, and a new Studio would
  // look idle at once.
  lastActivity.store(unixMillis());
  return [origin, token, groq, captions](StudioCall& call) -> StudioReply {
    if ("http://" + call.header("Host") != origin) return errorReply(403, kHostRefused);

    if (call.path == "/")
      return {200, "text/html; charset=utf-8", {}, std::string_view(kStudioIndex, kStudioIndex_size)};
    for (const EmbeddedFile& f : std::span(kStudioAssets, kStudioAssets_count))
      if (call.path == f.path) return {0, std::string(f.contentType), {}, f.bytes};

    if (call.method != "POST" || !call.hasHeader("Origin") || call.header("Origin") != origin ||
        !constantTimeEqual(call.header("X-Mossvale"), token))
      return errorReply(403, kReopen);

    // Reached after the checks above, so page and file requests or refused calls do not postpone
    // the idle end.
    lastActivity.store(unixMillis());
    authorisedRequests.fetch_add(1);
    // A key typed into the page serves this one request and is never kept.
    const Groq g = groq.key.empty() ? groq.withKey(call.header("X-Session-Key")) : groq;

    if (call.path == "/partial") {
      Result<std::string> body{"", Error()};
      if (call.readBody) body = call.readBody(kStudioBodyLimit);
      if (!body.ok()) return errorReply(400, kInvalidAudio);
      auto it = call.query.find("id");
      Result<std::string> draft = captions->read(call.context(), it == call.query.end() ? "" : it->second, body.value);
      if (!draft.ok()) return errorReply(409, kPreviewUnavailable);
      return jsonReply(Json(draft.value));
    }

    Result<Json> answer = studioRequest(g, call);
    if (!answer.ok()) return errorReply(400, kRequestFailed);
    return jsonReply(answer.value);
  };
}

}  // namespace voxlet
