/*
 * Wraps utf8proc for decoding, encoding, classifying and changing case. The string functions
 * advance by the width decodeRune returns, which is at least 1 even for bad input, so their loops
 * always end. Code point tests answer ASCII directly where that is cheap and otherwise ask for the
 * Unicode category.
 */
#include "base/unicode.h"

#include <utf8proc.h>

namespace voxlet {

// `pos` must not exceed s.size(), or the length passed on turns negative. At exactly s.size() the
// result is the invalid rune of width 1.
Rune decodeRune(std::string_view s, size_t pos) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (n <= 0) return {kReplacementChar, 1, false};
  return {static_cast<char32_t>(cp), static_cast<size_t>(n), true};
}

void appendUtf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  // utf8proc writes nothing for values above 0x10FFFF, so U+FFFD takes their place.
  if (n == 0) n = utf8proc_encode_char(kReplacementChar, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = decodeRune(s, i);
    if (!r.valid) return false;
    i += r.width;
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  if (validUtf8(s)) return std::string(s);
  std::string out;
  // Each invalid byte grows from one byte to three, so the 8 spare bytes cover four of them before
  // `out` must reallocate.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    if (r.valid)
      out.append(s.substr(i, r.width));
    else
      appendUtf8(out, kReplacementChar);
    i += r.width;
  }
  return out;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decodeRune(s, i).width;
  return n;
}

static utf8proc_category_t category(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

bool isSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    // U+0085 is a control character by category, so the separator test below would miss it.
    case 0x85: case 0xA0:
      return true;
    default:
      break;
  }
  if (cp < 0x80) return false;
  auto c = category(cp);
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

bool isLetter(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  auto c = category(cp);
  // Relies on utf8proc numbering the letter categories consecutively from LU to LO; the number and
  // mark tests use their own ranges the same way.
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
}

bool isNumber(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  auto c = category(cp);
  // Wider than decimal digits: U+00BD, the one-half sign, is in category No and counts.
  return c >= UTF8PROC_CATEGORY_ND && c <= UTF8PROC_CATEGORY_NO;
}

bool isMark(char32_t cp) {
  auto c = category(cp);
  return c >= UTF8PROC_CATEGORY_MN && c <= UTF8PROC_CATEGORY_ME;
}

bool isFormat(char32_t cp) { return category(cp) == UTF8PROC_CATEGORY_CF; }

bool isUpper(char32_t cp) { return utf8proc_isupper(static_cast<utf8proc_int32_t>(cp)); }

char32_t toLower(char32_t cp) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

char32_t toUpper(char32_t cp) {
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}

std::string toLowerUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    Rune r = decodeRune(s, i);
    // The length can change: the Kelvin sign U+212A takes three bytes and lowers to a one-byte
    // 'k', while an invalid byte becomes three. Offsets in the result therefore need not fit `s`.
    appendUtf8(out, r.valid ? toLower(r.cp) : kReplacementChar);
    i += r.width;
  }
  return out;
}

}  // namespace voxlet
