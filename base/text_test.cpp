/*
 * Checks the text helpers and the UTF-8 functions beneath them, with non-ASCII input spelled
 * mostly as byte escapes so that malformed sequences can be written too.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/unicode.h"

namespace voxlet {
namespace {

// The truncated three-byte sequence yields two replacement characters because each of its bytes
// fails to decode separately. The last row has nothing but control characters, so no space is ever
// written.
TEST(CleanTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"  hello   world \n", "hello world"},
      {"tab\tand\r\nnewline", "tab and newline"},
      {"bell\x07here", "bell here"},
      {"c1\xC2\x85next\xC2\xA0nbsp", "c1 next nbsp"},            // U+0085, U+00A0
      {"zero\xE2\x80\x8Bwidth", "zero width"},                   // U+200B (Cf)
      {"bom\xEF\xBB\xBF", "bom"},                                // U+FEFF (Cf)
      {"ideo\xE3\x80\x80space", "ideo space"},                   // U+3000 (Zs)
      {"bad\xFF byte", "bad\xEF\xBF\xBD byte"},                  // invalid -> U+FFFD
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},            // truncated sequence
      {"caf\xC3\xA9 \xE0\xAE\xA4\xE0\xAE\xAE", "caf\xC3\xA9 \xE0\xAE\xA4\xE0\xAE\xAE"},
      {"\x7F\x1F", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << "input: " << c.in;
}

TEST(TextTest, TrimSpaceAndFields) {
  EXPECT_EQ(trimSpace("\xC2\xA0 a b \xE3\x80\x80"), "a b");
  // The invalid byte stops the trim from both sides and is kept as it is, not replaced as clean
  // would do.
  EXPECT_EQ(trimSpace(" \xFF "), "\xFF");
  auto f = fields("  one two\u2003three \n");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[2], "three");
  EXPECT_TRUE(fields(" \t ").empty());
}

TEST(UnicodeTest, RuneCountCountsCodePoints) {
  // One, two and three bytes make three code points; below, each invalid byte counts as one.
  EXPECT_EQ(runeCount("a\xC3\xA9\xE0\xAE\xA4"), 3u);
  EXPECT_EQ(runeCount("\xFF\xFE"), 2u);
  EXPECT_EQ(toLowerUtf8("\xC3\x89T\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
}

}  // namespace
}  // namespace voxlet
