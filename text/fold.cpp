/*
 * Folds text for comparison without regard to case: foldCase() lowers ASCII letters directly and
 * passes other decoded characters to utf8proc, where one character may become several.
 */
#include "text/fold.h"

#include <utf8proc.h>

#include "base/unicode.h"

namespace voxlet {

namespace {

void appendFolded(std::string& out, char32_t cp) {
  utf8proc_int32_t buf[8];
  utf8proc_int32_t boundclass = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buf, 8,
                                               UTF8PROC_CASEFOLD, &boundclass);
  // utf8proc returns a negative error code, or the length needed when eight slots are too few; the
  // character is then kept unfolded.
  if (n <= 0 || n > 8) {
    appendUtf8(out, cp);
    return;
  }
  for (utf8proc_ssize_t i = 0; i < n; ++i) appendUtf8(out, static_cast<char32_t>(buf[i]));
}

}  // namespace

std::string foldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b));
      ++i;
      continue;
    }
    Rune r = decodeRune(text, i);
    appendFolded(out, r.valid ? r.cp : kReplacementChar);
    i += r.width;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return foldCase(a) == foldCase(b);
}

}  // namespace voxlet
