/*
 * Feeds literal bodies to the two parsers and checks lookup, error reporting, the nesting limit,
 * UTF-8 repair and HTML escaping. Bad input must come back as an error, since an exception would
 * fail the test.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace voxlet {
namespace {

TEST(JsonTest, FirstValueOnlyAndMembersIgnoringCase) {
  auto r = parseFirstJson(R"({"TEXT":"hello","other":1} trailing garbage)");
  ASSERT_TRUE(r.ok()) << r.err.message();
  std::string text;
  ASSERT_TRUE(readMember(r.value, "text", text).ok());
  EXPECT_EQ(text, "hello");
}

TEST(JsonTest, ExactNameWinsOverFoldedOne) {
  auto r = parseJson(R"({"Text":"folded","text":"exact"})");
  ASSERT_TRUE(r.ok());
  std::string text;
  ASSERT_TRUE(readMember(r.value, "text", text).ok());
  EXPECT_EQ(text, "exact");
}

TEST(JsonTest, WrongTypeIsAnErrorAbsentIsNot) {
  auto r = parseJson(R"({"text":5,"n":null})");
  ASSERT_TRUE(r.ok());
  std::string text = "kept";
  EXPECT_FALSE(readMember(r.value, "text", text).ok());
  EXPECT_TRUE(readMember(r.value, "n", text).ok());
  EXPECT_TRUE(readMember(r.value, "missing", text).ok());
  EXPECT_EQ(text, "kept");
}

TEST(JsonTest, BadInputIsAnErrorNotAThrow) {
  for (const char* bad : {"", "{", "not json", "{\"a\":}", "[1,2"}) {
    EXPECT_FALSE(parseFirstJson(bad).ok()) << bad;
    EXPECT_FALSE(parseJson(bad).ok()) << bad;
  }
  // A second value is trailing text, which only parseFirstJson() accepts.
  EXPECT_FALSE(parseJson("{} {}").ok());
}

TEST(JsonTest, NestingIsBoundedOutsideStringsOnly) {
  // Builds depth opening brackets, the inner text and as many closing ones; nested(64, "{}") is
  // thus 65 levels deep.
  auto nested = [](int depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  struct Case {
    std::string name, body;
    bool ok;
  } cases[] = {
      {"64 levels", nested(64), true},
      {"65 levels", nested(65), false},
      {"an object at the 65th level", nested(64, "{}"), false},
      {"brackets inside a string", "{\"a\":\"" + std::string(1000, '[') + "\"}", true},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '[') + "\"]", true},
      {"deep nesting after the first value", "{} " + std::string(1000, '['), true},
      {"4 MiB of brackets", std::string(4 << 20, '['), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseFirstJson(c.body).ok(), c.ok) << c.name;
    // parseJson() refuses this body for the text after its first value, whatever the depth, so it
    // is left out.
    if (c.name != "deep nesting after the first value") {
      EXPECT_EQ(parseJson(c.body).ok(), c.ok) << c.name;
    }
  }
}

TEST(JsonTest, InvalidUtf8ReadsAsReplacementCharacter) {
  // The space ends the hex escape; a b right after \xFF would be read as another digit.
  auto r = parseJson("{\"text\":\"a\xFF b\"}");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value["text"].get<std::string>(), "a\xEF\xBF\xBD b");
}

TEST(JsonTest, DumpEscapesHtmlOnRequestAndReplacesBadBytes) {
  Json j = {{"t", "<a href=\"x\">&\xE2\x80\xA8</a>\xFF"}};
  // The replacement bytes sit in an ordinary literal, since a raw one would not read \xEF as an
  // escape.
  EXPECT_EQ(dumpJson(j, true), R"({"t":"\u003ca href=\"x\"\u003e\u0026\u2028\u003c/a\u003e)"
                               "\xEF\xBF\xBD\"}");
  EXPECT_EQ(dumpJson(Json{{"a", "<"}}), R"({"a":"<"})");
}

}  // namespace
}  // namespace voxlet
