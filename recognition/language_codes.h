// The language codes the "language" setting may name, and which settings mean
// English. Header only: the page and the settings window get generated
// copies (studio/shared_rules.cpp).
#pragma once

#include <string_view>

#include "store/setting_rules.h"

namespace voxlet {

// The cloud's 98 two-letter codes, in its order.
constexpr std::string_view kLanguageCodes =
    "af am ar as az ba be bg bn bo br bs ca cs cy da de el en es et eu fa fi fo fr gl gu ha he hi hr ht hu hy "
    "id is it ja jw ka kk km kn ko la lb ln lo lt lv mg mi mk ml mn mr ms mt my ne nl nn no oc pa pl ps pt ro "
    "ru sa sd si sk sl sn so sq sr su sv sw ta te tg th tk tl tr tt uk ur uz vi yi yo zh";

// The "language" values recognised as English: English itself and automatic
// detection, which local recognition takes as English.
constexpr std::string_view kEnglishLanguages = "auto en";

// True for a value of kEnglishLanguages, and for no setting at all (which
// stands for the default, "auto").
constexpr bool isEnglish(std::string_view language) {
  return language.empty() || listed(kEnglishLanguages, language);
}

}  // namespace voxlet
