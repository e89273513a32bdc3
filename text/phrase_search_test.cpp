/*
 * Checks the phrase search first on small hand-made sets, then against plain substring searching
 * on random input. The fixed cases cover shared prefixes and suffixes, duplicates, empty input and
 * unusual bytes. The random rounds compare both the marks and every end offset.
 */
#include "text/phrase_search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace voxlet {
namespace {

// Builds a fresh search and fresh marks per call, as scan() only adds marks and never clears them.
std::vector<bool> found(const std::vector<std::string>& phrases, std::string_view text) {
  PhraseSearch search(phrases);
  PhraseMarks marks(phrases.size());
  search.scan(text, marks);
  std::vector<bool> out;
  for (size_t i = 0; i < phrases.size(); ++i) out.push_back(marks.has(i));
  return out;
}

TEST(PhraseSearch, FindsPhrasesThatShareSuffixesAndPrefixes) {
  // "she" ends inside "hers"; "he" is a suffix of "she": every one must be
  // reported however the text reaches it.
  std::vector<std::string> phrases = {"he", "she", "his", "hers", "x", "shears", "he"};
  // After "ushe" the search stands at "she", which has no move for "r"; it falls back to "he" and
  // goes on to "hers" without rereading the text.
  EXPECT_EQ(found(phrases, "ushers"), (std::vector<bool>{true, true, false, true, false, false, true}));
  EXPECT_EQ(found(phrases, "hishe"), (std::vector<bool>{true, true, true, false, false, false, true}));
  EXPECT_EQ(found(phrases, "shearsx"), (std::vector<bool>{true, true, false, false, true, true, true}));
  EXPECT_EQ(found(phrases, ""), (std::vector<bool>(7, false)));
  EXPECT_EQ(found({"", "a"}, "b"), (std::vector<bool>{true, false}));
  EXPECT_EQ(found({}, "anything"), std::vector<bool>{});
}

TEST(PhraseSearch, BytesAboveAsciiAndZeroBytes) {
  // The explicit length keeps the zero byte, which would otherwise end the string. "\xFF"
  // exercises the highest index of the root table.
  std::vector<std::string> phrases = {"\xC3\xA9t\xC3\xA9", std::string("a\0b", 3), "\xFF"};
  EXPECT_EQ(found(phrases, "l'\xC3\xA9t\xC3\xA9 " + std::string("a\0b", 3)), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(found(phrases, "\xFF\xC3\xA9t"), (std::vector<bool>{false, false, true}));
}

// Against a plain substring search, on random phrases and texts of a small
// alphabet, where phrases overlap each other in every way.
TEST(PhraseSearch, AgreesWithSubstringSearch) {
  // A fixed seed gives the same phrases and texts on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  auto word = [&](size_t maxLen) {
    std::string w;
    // At least one letter, so no phrase is empty and the substring search below needs no special
    // case.
    size_t n = 1 + rng() % maxLen;
    for (size_t i = 0; i < n; ++i) w.push_back("abc "[rng() % 4]);
    return w;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> phrases;
    size_t count = 1 + rng() % 40;
    for (size_t i = 0; i < count; ++i) phrases.push_back(word(6));
    std::string text = word(80);
    std::vector<bool> want;
    for (const auto& p : phrases) want.push_back(text.find(p) != std::string::npos);
    ASSERT_EQ(found(phrases, text), want) << "text: " << text;

    // Every end of every occurrence, overlapping ones included.
    PhraseSearch search(phrases);
    PhraseMarks marks(phrases.size());
    PhraseEnds ends;
    search.locate(text, marks, ends);
    for (size_t i = 0; i < phrases.size(); ++i) {
      std::vector<uint32_t> wantEnds;
      // Moving on by one byte rather than by the phrase length finds overlaps: "aa" in "aaa" ends
      // at 2 and at 3.
      for (size_t at = text.find(phrases[i]); at != std::string::npos; at = text.find(phrases[i], at + 1))
        wantEnds.push_back(static_cast<uint32_t>(at + phrases[i].size()));
      auto [first, last] = ends.of(i);
      ASSERT_EQ(std::vector<uint32_t>(first, last), wantEnds) << "phrase: " << phrases[i] << " text: " << text;
      ASSERT_EQ(marks.has(i), !wantEnds.empty());
    }
  }
}

}  // namespace
}  // namespace voxlet
