#include "overlay/status_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/json.h"

namespace voxlet {
namespace {

// The exact bytes the overlay program and `watch` clients read.
TEST(StatusLineTest, BytesOnTheWire) {
  struct Case {
    const char* name;
    StatusFields fields;
    std::string line;
  } cases[] = {
      {"plain", {"listening", 0.5, "", "", 0, false},
       R"({"stage":"listening","level":0.500,"target":"","engine":"","ms":0,"pending":false})"
       "\n"},
      {"every field", {"finishing", 0, "Mail", "Groq", 1234, true},
       R"({"stage":"finishing","level":0.000,"target":"Mail","engine":"Groq","ms":1234,"pending":true})"
       "\n"},
      {"quotes, backslashes and control characters", {"a\"b\\c\nd\re\tf\x01g\x1f", 1, "x\"", "\\", -1, false},
       R"({"stage":"a\"b\\c\nd\re\tf\u0001g\u001f","level":1.000,"target":"x\"","engine":"\\","ms":-1,)"
       R"("pending":false})"
       "\n"},
      {"UTF-8 stays as it is", {"idle", 0, "Caf\xC3\xA9 \xE2\x9C\x89", "", 0, false},
       "{\"stage\":\"idle\",\"level\":0.000,\"target\":\"Caf\xC3\xA9 \xE2\x9C\x89\",\"engine\":\"\",\"ms\":0,"
       "\"pending\":false}\n"},
      // JSON's short escapes for backspace and form feed, DEL as it is, and
      // bytes that are no UTF-8 replaced, so that a strict reader still
      // takes the line.
      {"short escapes and invalid UTF-8", {"\b\f\x7f", 0, "\xFF", "", 0, false},
       "{\"stage\":\"\\b\\f\x7f\",\"level\":0.000,\"target\":\"\xEF\xBF\xBD\",\"engine\":\"\",\"ms\":0,"
       "\"pending\":false}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = statusLine(c.fields);
    EXPECT_EQ(line, c.line);
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    auto parsed = parseJson(line);
    ASSERT_TRUE(parsed.ok()) << line;
    EXPECT_EQ(parsed.value["ms"], c.fields.ms);
  }
  // What a reader gets back is the text that was sent.
  auto parsed = parseJson(statusLine({"a\"b\\c\nd\x01", 0, "\b\f\x7f", "", 0, false}));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value["stage"], "a\"b\\c\nd\x01");
  EXPECT_EQ(parsed.value["target"], "\b\f\x7f");
}

TEST(StatusLineTest, OutcomesGiveTheirFinalStage) {
  struct Case {
    const char* message;
    const char* stage;
  } cases[] = {
      {"Typed", "done"},        {"Typed with basic cleanup", "done"}, {"Copied to clipboard", "copied"},
      {"Captured", "idle"},     {"Cancelled", "idle"},                {"Recording failed", "error"},
      {"", "error"},            {"typed", "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(finalStage(c.message), c.stage) << c.message;
}

}  // namespace
}  // namespace voxlet
