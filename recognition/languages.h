// The languages the recogniser is told about: the codes the "language"
// setting may name, and the prompt hint sent with each clip.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace voxlet {

// The prompt hint for a language setting value (possibly empty).
std::string recognitionHint(std::string_view language);

// True when `code` is one of the 98 two-letter language codes (case-sensitive).
bool validLanguage(std::string_view code);

// The 98 language codes validLanguage accepts, in the list's order.
std::vector<std::string> languageCodes();

}  // namespace voxlet
