// The API base: plain http only ever for a loopback host.
#include <stdlib.h>

#include <cctype>

#include "fuzz/fuzz_input.h"
#include "recognition/cloud.h"

using namespace voxlet;

namespace {

bool loopbackHost(std::string_view host) {
  std::string lower;
  for (char c : host) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "localhost" || lower == "[::1]") return true;
  // 127.a.b.c, four decimal numbers of at most three digits up to 255.
  if (!lower.starts_with("127.")) return false;
  int fields = 0;
  size_t pos = 0;
  while (pos <= lower.size()) {
    size_t dot = std::min(lower.find('.', pos), lower.size());
    std::string_view f(lower.data() + pos, dot - pos);
    if (f.empty() || f.size() > 3) return false;
    int v = 0;
    for (char c : f) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++fields;
    pos = dot + 1;
  }
  return fields == 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(fuzz::asText(data, size));
  if (in.find('\0') != std::string::npos) return 0;
  ::setenv("VOXLET_API_BASE", in.c_str(), 1);
  auto base = apiBase();
  if (!base.ok()) return 0;
  fuzz::check(!base.value.empty() && base.value.back() == '/', "base without a trailing slash", base.value);
  std::string lower;
  for (char c : base.value) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower.starts_with("https://")) return 0;
  fuzz::check(lower.starts_with("http://"), "neither http nor https", base.value);
  // The authority: up to the first '/', '?' or '#', without a port.
  std::string_view rest = std::string_view(base.value).substr(7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  fuzz::check(authority.find('@') == std::string_view::npos, "credentials in the base", base.value);
  std::string_view host = authority;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) host = host.substr(0, colon);
  fuzz::check(loopbackHost(host), "plain http to a host that is not loopback", base.value);
  return 0;
}
