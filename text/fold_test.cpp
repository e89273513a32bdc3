#include "text/fold.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "base/unicode.h"

namespace voxlet {
namespace {

std::string utf8(char32_t cp) {
  std::string s;
  appendUtf8(s, cp);
  return s;
}

TEST(FoldCase, FoldsLettersOfEveryScript) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"GitHub", "github"},
      {"\u212A8S", "k8s"},            // Kelvin sign
      {"\u017Fed", "sed"},            // long s
      {"STRA\u1E9EE", "strasse"},     // capital sharp s
      {"stra\u00DFe", "strasse"},
      {"\u039F\u03A3", "\u03BF\u03C3"},  // Greek capitals
      {"\xFF" "a", "\uFFFD" "a"},       // invalid byte
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(foldCase(c.in), c.want) << c.in;
  EXPECT_TRUE(equalFold("SIGNATURE", "signature"));
  EXPECT_FALSE(equalFold("sig", "sig."));
}

// The vocabulary skips a rule whose folded phrase does not occur in the
// folded text, so folding must never tell apart two characters that a
// case-insensitive RE2 literal matches with each other. Checks every cased
// code point against RE2's own folding.
TEST(FoldCase, AgreesWithRe2CaseFoldingForEveryCasedCodePoint) {
  std::vector<char32_t> cased;
  for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s = utf8(cp);
    if (foldCase(s) != s || toUpper(cp) != cp || toLower(cp) != cp) cased.push_back(cp);
  }
  ASSERT_GT(cased.size(), 2000u);

  std::string haystack;
  for (char32_t cp : cased) {
    haystack += utf8(cp);
    haystack += ' ';
  }
  RE2::Options opts;
  opts.set_case_sensitive(false);
  size_t pairs = 0;
  for (char32_t cp : cased) {
    std::string lit = utf8(cp);
    RE2 re(RE2::QuoteMeta(lit), opts);
    ASSERT_TRUE(re.ok());
    re2::StringPiece m;
    std::string want = foldCase(lit);
    size_t pos = 0;
    re2::StringPiece whole(haystack);
    while (pos < haystack.size() && re.Match(whole, pos, haystack.size(), RE2::UNANCHORED, &m, 1)) {
      ASSERT_EQ(foldCase(std::string(m.data(), m.size())), want)
          << "U+" << std::hex << static_cast<uint32_t>(cp) << " matches " << std::string(m.data(), m.size());
      ++pairs;
      pos = static_cast<size_t>(m.data() - haystack.data()) + m.size();
    }
  }
  EXPECT_GT(pairs, cased.size());  // every character matches itself, many match others
}

}  // namespace
}  // namespace voxlet
