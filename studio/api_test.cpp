// The parts of the Studio that need no server: the setting rules of /save,
// the token and its comparison, and the timers' bounds.
#include "studio/api.h"

#include <gtest/gtest.h>

#include <set>

#include "studio/studio.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

TEST(StudioToken, SixtyFourHexDigitsAndNeverTheSame) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = studioToken();
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t.value.size(), 64u);
    EXPECT_EQ(t.value.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(t.value);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Equality only: that the time taken does not depend on where the tokens
// differ is a matter of how constantTimeEqual is written, not of a test.
TEST(StudioToken, ComparisonTellsEqualTokensFromAnyDifference) {
  const std::string token(64, 'a');
  struct Case {
    std::string other;
    bool equal;
  } cases[] = {
      {token, true},
      {"b" + token.substr(1), false},
      {token.substr(0, 63) + "b", false},
      {token.substr(0, 63), false},
      {token + "a", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(constantTimeEqual(token, c.other), c.equal) << c.other;
  EXPECT_TRUE(constantTimeEqual("", ""));
}

TEST(StudioTimers, ShortenedOnlyWithinBounds) {
  struct Case {
    const char* env;
    int64_t idle, tick, caption;
  } cases[] = {
      {nullptr, 1800000, 60000, 8000},
      {"2000,100,500", 2000, 100, 500},
      {"2000", 2000, 60000, 8000},
      {"5,5,5", 1800000, 60000, 8000},                  // below 10 ms
      {"1800001,60001,8001", 1800000, 60000, 8000},     // never longer
      {"99999999999999999999,x,-1", 1800000, 60000, 8000},
      {",,300", 1800000, 60000, 300},
  };
  for (const Case& c : cases) {
    if (c.env)
      ::setenv("VOXLET_STUDIO_TIMERS", c.env, 1);
    else
      ::unsetenv("VOXLET_STUDIO_TIMERS");
    StudioTimers t = studioTimers();
    EXPECT_EQ(t.idle.count(), c.idle) << (c.env ? c.env : "unset");
    EXPECT_EQ(t.tick.count(), c.tick) << (c.env ? c.env : "unset");
    EXPECT_EQ(t.caption.count(), c.caption) << (c.env ? c.env : "unset");
  }
  ::unsetenv("VOXLET_STUDIO_TIMERS");
}

TEST(StudioSave, InvalidUtf8CountsOneCharacterPerByte) {
  testing::TempHome home;
  EXPECT_TRUE(validSetting("style", std::string(220, '\xff')));
  EXPECT_FALSE(validSetting("style", std::string(221, '\xff')));
  // A rule side with a control or format character is not what clean() keeps.
  EXPECT_FALSE(validSetting("learned.txt", "a\x01=b"));
  EXPECT_FALSE(validSetting("learned.txt", "a\xe2\x80\x8b=b"));
  EXPECT_TRUE(validSetting("learned.txt", "caf\xc3\xa9=Café"));
}

}  // namespace
}  // namespace voxlet
