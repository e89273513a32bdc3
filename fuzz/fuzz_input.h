// Helpers shared by the fuzz targets: splitting one input into parts and the
// checks every decoder's output must pass.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace voxlet::fuzz {

// The input as text.
inline std::string_view asText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The input cut at each NUL byte into at most `n` parts (the last one keeps
// any further NULs); missing parts are empty.
inline std::vector<std::string_view> parts(std::string_view in, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t nul = in.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  out.push_back(in);
  out.resize(n);
  return out;
}

// Stops the run with a message the fuzzer reports as a crash.
[[noreturn]] inline void fail(const char* what, std::string_view subject) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(subject.size()), subject.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view subject) {
  if (!ok) fail(what, subject);
}

// True when `text` holds no C0 control byte, no DEL and no C1 control
// (U+0080 to U+009F): what typing must never send as text.
inline bool noControls(std::string_view text, bool newlinesAllowed = false) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' && newlinesAllowed) continue;
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

}  // namespace voxlet::fuzz
