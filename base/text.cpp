/*
 * Walks UTF-8 text one code point at a time with decodeRune, stepping by the width it reports. An
 * invalid byte has width 1 and never counts as white space, so it ends a trim and belongs to a
 * field. trimSpace and fields return views into the caller's text, which must outlive them; clean
 * builds a new string.
 */
#include "base/text.h"

#include "base/unicode.h"

namespace voxlet {

namespace {

bool becomesSpace(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || isSpace(cp) || (cp >= 0x80 && isFormat(cp));
}

}  // namespace

std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t cp;
    size_t width;
    bool valid = true;
    if (b < 0x80) {
      cp = b;
      width = 1;
    } else {
      Rune r = decodeRune(text, i);
      cp = r.cp;
      width = r.width;
      valid = r.valid;
    }
    if (valid && becomesSpace(cp)) {
      // A space is only noted here and written before the next kept character, so runs collapse
      // and trailing ones vanish; while `out` is empty nothing is noted, which drops leading ones.
      // "  a \n b " gives "a b".
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out.push_back(' ');
      pendingSpace = false;
      if (!valid)
        appendUtf8(out, kReplacementChar);
      else
        out.append(text.substr(i, width));
    }
    i += width;
  }
  return out;
}

std::string_view trimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    Rune r = decodeRune(text, start);
    if (!r.valid || !isSpace(r.cp)) break;
    start += r.width;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    Rune r = decodeRune(text, p);
    // The width check catches stray continuation bytes. In "a \x80" the step back lands on the
    // space, whose width 1 does not reach `end`, so the trim stops and keeps both.
    if (!r.valid || p + r.width != end || !isSpace(r.cp)) break;
    end = p;
  }
  return text.substr(start, end - start);
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Bytes of 0x80 and above fall outside 'A' to 'Z' and must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  // `start` is npos while between fields.
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    Rune r = decodeRune(text, i);
    bool space = r.valid && isSpace(r.cp);
    if (space) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.width;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

}  // namespace voxlet
