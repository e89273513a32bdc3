// Whitespace helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace voxlet {

// Control characters of the Latin-1 range and format characters (Cf) become
// spaces; the text is split on white space and joined with single spaces, so
// it is also trimmed. Invalid UTF-8 bytes come out as U+FFFD.
std::string clean(std::string_view text);

// Trims Unicode white space at both ends (no other change).
std::string_view trimSpace(std::string_view text);

// Equal but for the case of ASCII letters (header and member names).
bool equalFoldAscii(std::string_view a, std::string_view b);

// Pieces between runs of Unicode white space.
std::vector<std::string_view> fields(std::string_view text);

}  // namespace voxlet
