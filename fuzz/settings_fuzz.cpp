// Setting files as the daemon reads them, through a real file.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "store/settings.h"

using namespace voxlet;

namespace {

// White space as Unicode lists it (the property White_Space), written out:
// the oracle shares no code with the reader's trimming.
bool whiteSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// One character of `s` at `at`: its code point and length, or an invalid
// byte (code point -1, length 1). Shortest forms only; no surrogates.
std::pair<long, size_t> decodeAt(std::string_view s, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = byte(at);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || at + n > s.size()) return {-1, 1};
  long cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  static const long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

// `s` without the white space at both ends; an invalid byte is no space.
std::string_view trimmed(std::string_view s) {
  std::vector<std::pair<size_t, bool>> chars;  // start, white space
  for (size_t at = 0; at < s.size();) {
    auto [cp, n] = decodeAt(s, at);
    chars.emplace_back(at, cp >= 0 && whiteSpace(static_cast<char32_t>(cp)));
    at += n;
  }
  size_t first = 0, last = chars.size();
  while (first < last && chars[first].second) ++first;
  while (last > first && chars[last - 1].second) --last;
  if (first == last) return {};
  size_t end = last < chars.size() ? chars[last].first : s.size();
  return s.substr(chars[first].first, end - chars[first].first);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char dir[] = "/tmp/voxlet-settings-fuzz-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  ::setenv("XDG_CONFIG_HOME", dir, 1);
  std::string voxlet = std::string(dir) + "/voxlet";
  ::mkdir(voxlet.c_str(), 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::asText(data, size);
  {
    std::ofstream out(config("mode"), std::ios::binary | std::ios::trunc);
    out.write(in.data(), static_cast<std::streamsize>(in.size()));
  }
  fuzz::check(setting("mode") == trimmed(in), "setting differs from the trimmed file", in);
  return 0;
}
