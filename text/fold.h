// Unicode case folding for comparing and pre-checking text without regard
// to letter case.
#pragma once

#include <string>
#include <string_view>

namespace voxlet {

// The text with every code point replaced by its Unicode case folding (full
// folding: "ß" and "ẞ" become "ss", "K" (Kelvin) becomes "k"). A byte that is
// not valid UTF-8 becomes U+FFFD.
//
// Folding works code point by code point, so two characters that a
// case-insensitive RE2 literal treats as equal (one simple case-folding orbit)
// fold to the same text: when `(?i)` + QuoteMeta(p) matches somewhere in t,
// foldCase(p) is a substring of foldCase(t). The converse need not hold.
// Pure; any thread.
std::string foldCase(std::string_view text);

// True when both texts are equal after foldCase.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace voxlet
