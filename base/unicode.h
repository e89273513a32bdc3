// UTF-8 decoding and Unicode character classes (utf8proc underneath).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace voxlet {

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one code point at `s[pos]`. A byte that does not start a valid
// sequence yields kReplacementChar with width 1.
struct Rune {
  char32_t cp;
  size_t width;
  bool valid;
};
Rune decodeRune(std::string_view s, size_t pos);

void appendUtf8(std::string& out, char32_t cp);

bool validUtf8(std::string_view s);
// Every invalid byte replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);
// Code points, an invalid byte counting as one.
size_t runeCount(std::string_view s);

// White space as the system defines it: \t \n \v \f \r space, U+0085,
// U+00A0 and the categories Zs, Zl, Zp.
bool isSpace(char32_t cp);
bool isLetter(char32_t cp);    // category L*
bool isNumber(char32_t cp);    // category N*
bool isMark(char32_t cp);      // category M*
bool isFormat(char32_t cp);    // category Cf
bool isUpper(char32_t cp);
char32_t toLower(char32_t cp);
char32_t toUpper(char32_t cp);

std::string toLowerUtf8(std::string_view s);

}  // namespace voxlet
