// The API base: plain http only ever for a loopback host.
#include <arpa/inet.h>

#include <curl/curl.h>

#include <cctype>

#include "cloud/api_base.h"
#include "fuzz/fuzz_input.h"

using namespace voxlet;

namespace {

// Loopback as the system's resolver reads the host: "localhost", [::1], or
// any IPv4 form (also the shorter ones, "127.1") in 127.0.0.0/8.
bool loopbackHost(std::string_view host) {
  std::string lower;
  for (char c : host) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "localhost" || lower == "[::1]") return true;
  in_addr addr{};
  return ::inet_aton(lower.c_str(), &addr) != 0 && (ntohl(addr.s_addr) >> 24) == 127;
}

}  // namespace

// A part of `url` as libcurl reads it when the request is made.
std::string curlPart(const std::string& url, CURLUPart part) {
  CURLU* u = curl_url();
  std::string out;
  char* value = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK && curl_url_get(u, part, &value, 0) == CURLUE_OK &&
      value)
    out = value;
  curl_free(value);
  curl_url_cleanup(u);
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The value as the environment would hold it: up to a NUL. It is given to
  // the parser directly; setting the environment on every input would keep
  // every replaced value (glibc never frees them) until memory runs out.
  std::string in(fuzz::asText(data, size));
  if (in.find('\0') != std::string::npos) return 0;
  auto base = apiBaseOf(in);
  if (!base.ok()) return 0;
  fuzz::check(!base.value.empty() && base.value.back() == '/', "base without a trailing slash", base.value);
  // Where a request to this base goes, as libcurl will read it.
  std::string url = base.value + "audio/transcriptions";
  std::string scheme = curlPart(url, CURLUPART_SCHEME);
  if (scheme == "https") return 0;
  fuzz::check(scheme == "http", "neither http nor https", base.value);
  fuzz::check(curlPart(url, CURLUPART_USER).empty(), "credentials in the base", base.value);
  fuzz::check(loopbackHost(curlPart(url, CURLUPART_HOST)), "plain http to a host that is not loopback", base.value);
  return 0;
}
