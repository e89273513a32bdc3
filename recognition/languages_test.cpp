// The language codes and the prompt hint.
#include "recognition/languages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "testing/harness.h"
#include "testing/hint_lists.h"

namespace voxlet {
namespace {

namespace vt = voxlet::testing;

const std::string& kEnglishList = voxlet::testing::kEnglishHintList;
const std::string& kMixedList = voxlet::testing::kMixedHintList;

TEST(LanguageCodes, ExactlyTheListedCodes) {
  const std::string list =
      "af am ar as az ba be bg bn bo br bs ca cs cy da de el en es et eu fa fi fo fr gl gu ha he hi hr ht hu hy "
      "id is it ja jw ka kk km kn ko la lb ln lo lt lv mg mi mk ml mn mr ms mt my ne nl nn no oc pa pl ps pt ro "
      "ru sa sd si sk sl sn so sq sr su sv sw ta te tg th tk tl tr tt uk ur uz vi yi yo zh";
  std::set<std::string> listed;
  // Each code takes three characters with its space, so i steps 0, 3, 6 up to 291 for 98 codes
  // (293 characters).
  for (size_t i = 0; i < list.size(); i += 3) listed.insert(list.substr(i, 2));
  // A duplicate would shrink the set, so this also proves the codes distinct.
  ASSERT_EQ(listed.size(), 98u);
  int accepted = 0;
  // Tries all 676 lowercase pairs, so an extra code fails as surely as a lost one.
  for (char a = 'a'; a <= 'z'; ++a)
    for (char b = 'a'; b <= 'z'; ++b) {
      std::string code{a, b};
      EXPECT_EQ(validLanguage(code), listed.count(code) == 1) << code;
      accepted += validLanguage(code);
    }
  EXPECT_EQ(accepted, 98);
  // "auto" and "mix" are settings recognitionHint knows, but not codes. The last entry is given
  // its length, since a plain literal would end at the NUL and test just "e".
  const std::vector<std::string> bad = {"", "e", "EN", "En", "eng", "en ", " en", "auto", "mix", "iw", "zh-CN",
                                        std::string("e\0", 2)};
  for (const auto& code : bad)
    EXPECT_FALSE(validLanguage(code)) << code;
}

TEST(RecognitionHint, ListsAndTheUserHints) {
  vt::TempHome home;
  // The list's closing space separates it from user hints, so it is trimmed when none follow.
  const std::string english = kEnglishList.substr(0, kEnglishList.size() - 1);
  const std::string hundred = std::string("Zoë ") + std::string(96, 'x');     // 100 code points, 101 bytes
  const std::string hundredOne = hundred + "y";                               // 101 code points
  // 104 code points as written, so its case passes only if the limit is checked after cleaning.
  const std::string cleansToHundred = "Zoë \t\n  " + std::string(96, 'x');   // 100 after cleaning
  ASSERT_EQ(runeCount(hundred), 100u);
  struct Case {
    std::string language, hints, want;
  };
  // Language values match by exact case: MIX and En get no built-in list. Control characters and
  // the zero-width space clean away to nothing.
  const std::vector<Case> cases = {
      {"en", "", english},
      {"auto", "", english},
      {"", "", english},
      {"en", hundred, kEnglishList + hundred},
      {"en", cleansToHundred, kEnglishList + hundred},
      {"en", hundredOne, english},
      {"de", hundredOne, ""},
      {"de", hundred, hundred},
      {"mix", "", kMixedList.substr(0, kMixedList.size() - 1)},
      {"mix", "Chennai", kMixedList + "Chennai"},
      {"fr", "  \t\n\x07 ", ""},
      {"en", "\x01\u200b  ", english},
      {"MIX", "Chennai", "Chennai"},
      {"En", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("language \"" + c.language + "\" hints \"" + c.hints + "\"");
    home.setSetting("hints.txt", c.hints);
    EXPECT_EQ(recognitionHint(c.language), c.want);
  }
}

}  // namespace
}  // namespace voxlet
