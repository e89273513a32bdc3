/*
 * Runs literal transcripts through the rule-based shaping functions and compares the whole
 * returned string, so a stray space or a leftover newline fails a row. Tests of code that reads
 * settings use a fixture with its own home, which they fill before the call; the sentence spacing
 * and quick request tests need none. Rows sit in local tables run by one loop, so a failure prints
 * the input to show which row broke.
 */
#include "text/layout.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/harness.h"

namespace voxlet {
namespace {

using testing::TempHome;

// GoogleTest constructs the fixture anew for each test, so `home` is built again too, and it lives
// through every call in the test body.
struct LayoutTest : ::testing::Test {
  TempHome home;
};

struct Case {
  std::string in, want;
};

// The pattern takes in the marks on both sides of a command, but only a sentence end at the front
// of the match survives. In "Done. New paragraph. Next topic" the match starts with "." and
// becomes ".\n\n"; in "Done, new paragraph. Next" it starts with "," and the later full stop is
// lost.
TEST_F(LayoutTest, SpokenLineAndParagraphCommands) {
  Case cases[] = {
      {"Hello there, new line, how are you", "Hello there\nhow are you"},
      {"Done. New paragraph. Next topic", "Done.\n\nNext topic"},
      {"Done, new paragraph. Next", "Done\n\nNext"},
      {"Stop! LINE BREAK go", "Stop!\ngo"},
      {"a new line b new paragraph c", "a\nb\n\nc"},
      {"renew lines", "renew lines"},  // no whole command
      {"  new line  ", ""},
      {"say new line", "say"},  // "say\n", trimmed as no list follows
  };
  for (const auto& c : cases) EXPECT_EQ(layout(c.in), c.want) << c.in;
}

// Spaces at the ends tell the two refusals apart. With no ordinal at offset 0 the text comes back
// trimmed; a list that starts and then breaks off comes back as it was. In "first, , second, x"
// the first ordinal's match swallows ", , ", so its item is empty and the list is given up.
TEST_F(LayoutTest, OrdinalLists) {
  Case cases[] = {
      {"first, buy milk. second, call mom. finally, rest.", "\u2022 buy milk.\n\u2022 call mom.\n\u2022 rest."},
      {"First: eggs, Second: flour", "\u2022 eggs\n\u2022 flour"},
      {"first, a. third, b.", "first, a. third, b."},  // wrong order: unchanged, not trimmed
      {"I came first, then second, sadly", "I came first, then second, sadly"},
      {"  I came first, then second, sadly  ", "I came first, then second, sadly"},
      {"finally, a. first, b.", "finally, a. first, b."},
      {"first, , second, x", "first, , second, x"},
      {"first, one", "first, one"},  // a single ordinal is no list
      // Newlines left by the commands stay in the items.
      {"first, a new line second, b", "\u2022 a\n\n\u2022 b"},
      {"first, a new paragraph second, b. finally c", "\u2022 a\n\n\n\u2022 b.\n\u2022 c"},
  };
  for (const auto& c : cases) EXPECT_EQ(layout(c.in), c.want) << c.in;

  // Each item is followed by a space, the last one too, so `ten` ends in a space that the expected
  // list lacks: items are trimmed of spaces and commas.
  std::string ten, eleven;
  const char* words[] = {"first", "second", "third", "fourth", "fifth",
                         "sixth", "seventh", "eighth", "ninth", "tenth"};
  std::string tenWant;
  for (int i = 0; i < 10; ++i) {
    ten += std::string(words[i]) + ", item" + std::to_string(i) + " ";
    tenWant += std::string(i ? "\n" : "") + "\u2022 item" + std::to_string(i);
  }
  // "finally" may stand in for the last ordinal, but not in eleventh place: the limit of ten is
  // tested before the word is looked at.
  eleven = ten + "finally, last";
  EXPECT_EQ(layout(ten), tenWant);
  EXPECT_EQ(layout(eleven), eleven);  // the eleventh match gives up
}

TEST_F(LayoutTest, VerbatimModeLeavesTextAlone) {
  // layout() compares the mode with exactly "verbatim", so this test passes only if the newline is
  // gone by the time the setting is read.
  home.setSetting("mode", "verbatim\n");
  EXPECT_EQ(layout("a new line b"), "a new line b");
  EXPECT_EQ(layout(" first, x second, y "), " first, x second, y ");
}

// The first two rows differ in `laidOut`, which decides whether "new line" is a command or plain
// words. The last row is trimmed without layout() running, so that trimming belongs to the
// vocabulary step.
TEST_F(LayoutTest, LocalFormat) {
  home.setSetting("snippets.txt", "sig=Kind regards");
  home.write(".config/voxlet/words.txt", "foo bar=FooBar\n");
  struct Row {
    std::string in;
    bool laidOut;
    std::string app, want;
  } rows[] = {
      {"git hub new line foo bar", false, "firefox", "GitHub new line FooBar"},
      {"git hub new line foo bar", true, "", "GitHub\nFooBar"},
      {"sig.", true, "", "Kind regards"},
      {"git  hub , sig", false, "kitty", "git  hub , sig"},  // terminal: exactly as recognised
      {"sig", false, "org.wezfurlong.wezterm", "sig"},
      {"  git hub  ", false, "Editor", "GitHub"},
  };
  for (const auto& r : rows) EXPECT_EQ(localFormat(r.in, r.laidOut, r.app), r.want) << r.in << " " << r.app;

  // The snippet and the word list are still in place, so unchanged output shows that the mode is
  // tested before either is consulted.
  home.setSetting("mode", "verbatim");
  EXPECT_EQ(localFormat("sig", true, "firefox"), "sig");
  EXPECT_EQ(localFormat("git hub new line", true, ""), "git hub new line");
}

// The letters before the full stop need not be a whole word: in "Third.Also" the match begins at
// "hird.", which is enough. "second.Third" stays joined because "Third" is not among the listed
// sentence starts.
TEST(SentenceSpacing, InsertsTheMissingSpace) {
  Case cases[] = {
      {"It works.Can you check", "It works. Can you check"},
      {"ok.The", "ok.The"},  // two letters before the full stop
      {"see /tmp/x.The", "see /tmp/x.The"},
      {"mail me@x.org.Then", "mail me@x.org.Then"},
      {"yes!It works?We know", "yes! It works? We know"},
      {"done.Theory", "done.Theory"},  // the next word must end there
      {"done.the", "done.the"},        // case-sensitive
      {"DONE.The", "DONE.The"},
      {"first.second.Third.Also", "first.second.Third. Also"},
      {"a_b.The", "a_b.The"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sentenceSpacing(c.in), c.want) << c.in;
}

// Leading fillers go before the disfluency test, so "um, fix the test." is accepted. The closing
// "?" is demanded only of texts that begin with "can you ". The long rows straddle the limit:
// "fix" plus 23 number words makes 24 and passes, one more is refused.
TEST(QuickRequest, AcceptsShortCleanRequests) {
  struct Row {
    std::string in;
    std::string want;  // empty: refused
  } rows[] = {
      {"please fix the login test.", "Please fix the login test."},
      {"Fix the login test", ""},  // no closing punctuation
      {"can you fix the login test.", ""},
      {"can you fix the login test?", "Can you fix the login test?"},
      {"please can you fix it?", "Please can you fix it?"},
      {"um, fix the test.", "Fix the test."},
      {"Uhm uh, erm  run it!", "Run it!"},
      {"fix the the test.", ""},  // repeated word
      {"fix the test, Test it.", ""},  // neighbours equal once trimmed and folded
      {"fix the parser, no wait, the test.", ""},
      {"fix it.", "Fix it."},
      {"fix.", ""},  // one word
      {"fix it. now. please. ok", ""},
      {"fix it. now. please.", ""},  // three sentence marks
      {"fix it. now!", "Fix it. now!"},
      {"fix it -- now.", ""},
      {"fix src/main.cpp.", ""},
      {"fix a_b.", ""},
      {"run x; y.", ""},
      {"hello there.", ""},  // no request verb
      {"fixing things.", ""},
      {"don\u2019t touch it.", "Don\u2019t touch it."},
      {"don't touch it.", "Don't touch it."},
      {"fix it, you know.", ""},  // disfluency
      {"fix it basically.", ""},
      {"explain \u00e9t\u00e9 gently.", "Explain \u00e9t\u00e9 gently."},
      {"fix one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen "
       "sixteen seventeen eighteen nineteen twenty twentyone twentytwo twentythree.",
       "Fix one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen "
       "sixteen seventeen eighteen nineteen twenty twentyone twentytwo twentythree."},
      {"fix one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen "
       "sixteen seventeen eighteen nineteen twenty twentyone twentytwo twentythree twentyfour.",
       ""},  // 25 words
      {"", ""},
  };
  for (const auto& r : rows) {
    // An accepted request has at least two words, so an empty `want` can stand for a refusal
    // without ambiguity.
    TextMatch got = quickRequest(r.in);
    EXPECT_EQ(got.text, r.want) << r.in;
    EXPECT_EQ(got.matched, !r.want.empty()) << r.in;
  }
}

}  // namespace
}  // namespace voxlet
