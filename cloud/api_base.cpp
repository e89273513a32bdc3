#include "cloud/api_base.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/text.h"

namespace voxlet {

namespace {

constexpr const char* kDefaultBase = "https://api.groq.com/openai/v1/";

// Dotted-quad 127.a.b.c, each part a plain decimal number up to 255 with no
// leading zero: "127.0.0.080" is no IPv4 address to the resolver, which
// would then look it up as a name, anywhere.
bool loopbackIPv4(std::string_view host) {
  int parts = 0;
  size_t i = 0;
  int first = -1;
  while (i <= host.size()) {
    size_t j = i;
    int value = 0;
    while (j < host.size() && host[j] >= '0' && host[j] <= '9' && j - i < 3) value = value * 10 + (host[j++] - '0');
    if (j == i || value > 255 || (host[i] == '0' && j - i > 1)) return false;
    if (parts == 0) first = value;
    ++parts;
    if (j == host.size()) break;
    if (host[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

bool loopbackHost(std::string_view host) {
  return equalFoldAscii(host, "localhost") || host == "[::1]" || loopbackIPv4(host);
}

std::string urlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

Result<ApiBase> parseBase(const std::string& raw) {
  const Error bad = Error::make("api base must be https, or plain http to a loopback host");

  initCurl();
  CURLU* u = curl_url();
  if (!u) return {ApiBase{}, Error::make("out of memory")};
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, curl_url_cleanup);
  if (curl_url_set(u, CURLUPART_URL, raw.c_str(), 0) != CURLUE_OK) return {ApiBase{}, bad};
  // Credentials in the address would travel beside ours; a query or fragment
  // would swallow the path appended below.
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    if (!urlPart(u, part).empty()) return {ApiBase{}, bad};
  std::string scheme = urlPart(u, CURLUPART_SCHEME);
  std::string host = urlPart(u, CURLUPART_HOST);
  if (host.empty()) return {ApiBase{}, bad};
  bool loopback = loopbackHost(host);
  if (scheme != "https" && !(scheme == "http" && loopback)) return {ApiBase{}, bad};

  ApiBase b;
  b.url = raw;
  b.root = scheme + "://" + host;
  std::string port = urlPart(u, CURLUPART_PORT);
  if (!port.empty()) b.root += ":" + port;
  b.root += "/";
  b.loopback = loopback;
  return {std::move(b), Error()};
}

// The API base that `value` names (empty: the default), ending in '/'.
std::string rawBase(std::string_view value) {
  std::string raw = value.empty() ? std::string(kDefaultBase) : std::string(value);
  if (raw.back() != '/') raw.push_back('/');
  return raw;
}

}  // namespace

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string rawApiBase() {
  const char* env = std::getenv("VOXLET_API_BASE");
  return rawBase(env ? std::string_view(env) : std::string_view());
}

Result<ApiBase> checkedApiBase(const std::string& raw) {
  struct Seen {
    std::mutex mu;
    std::string raw;                        // guarded by mu
    Result<ApiBase> parsed{ApiBase{}, {}};  // guarded by mu
  };
  // Never destroyed: a detached warm-up may still ask while the process ends.
  static Seen* const seen = new Seen;
  {
    std::lock_guard lock(seen->mu);
    if (!seen->raw.empty() && raw == seen->raw) return seen->parsed;
  }
  Result<ApiBase> parsed = parseBase(raw);
  std::lock_guard lock(seen->mu);
  seen->raw = raw;
  seen->parsed = parsed;
  return parsed;
}

Result<std::string> apiBase() { return apiBaseOf(rawApiBase()); }

Result<std::string> apiBaseOf(std::string_view value) {
  Result<ApiBase> b = checkedApiBase(rawBase(value));
  return {std::move(b.value.url), b.err};
}

}  // namespace voxlet
