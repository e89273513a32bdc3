#include "text/vocabulary.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <re2/re2.h>

#include <cctype>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/wall_clock.h"
#include "base/text.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

using testing::TempHome;

struct VocabularyTest : ::testing::Test {
  TempHome home;
  void words(const std::string& content) { home.write(".config/voxlet/words.txt", content); }
  void learned(const std::string& content) { home.setSetting("learned.txt", content); }
};

struct Case {
  std::string in, want;
};

TEST_F(VocabularyTest, BuiltInRulesMatchWholePhrasesIgnoringCase) {
  Case cases[] = {
      {"we use git hub", "we use GitHub"},
      {"we use GIT HUB", "we use GitHub"},
      {"github", "github"},
      {"type scripts", "type scripts"},          // letter just after
      {"prototype script", "prototype script"},  // letter just before
      {"type script.", "TypeScript."},
      {"pipe wire and hyper land on post gre sql", "PipeWire and Hyprland on PostgreSQL"},
      {"git  hub", "git hub"},  // two spaces do not match; clean() joins them
      {"  git hub\tis\n here ", "GitHub is here"},
      {"git hub git hub,git hub", "GitHub GitHub,GitHub"},
      {"\xFF git hub", "\uFFFD GitHub"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vocabulary(c.in), c.want) << c.in;
}

TEST_F(VocabularyTest, RuleLinesOfEverySource) {
  words(
      "# comment = x\n"
      "   # indented = y\n"
      "=x\n"
      "x=\n"
      "k8s=Kubernetes\r\n"
      "  Hyprctl  \n"
      "git hub=Git Hub\n"
      "\n"
      "foo = bar = baz");  // no newline at the end
  learned("bar=qux\nteh=the");
  Case cases[] = {
      {"k8s", "Kubernetes"},
      {"k8ss", "k8ss"},
      {"_k8s", "_k8s"},
      {"k8s1", "k8s1"},
      {"(k8s)", "(Kubernetes)"},
      {"\u212A8S", "Kubernetes"},  // Kelvin sign folds to k
      {"run hyprctl now", "run Hyprctl now"},
      {"git hub", "GitHub"},  // words.txt gives "Git Hub", the built-in rule then "GitHub"
      {"# comment", "# comment"},
      {"x", "x"},
      {"foo", "qux = baz"},  // cut at the first "="; the learned rule then changes "bar"
      {"teh end", "the end"},
  };
  for (const auto& c : cases) EXPECT_EQ(vocabulary(c.in), c.want) << c.in;
}

TEST_F(VocabularyTest, LaterRulesWorkOnEarlierOutput) {
  words("alpha=beta");
  learned("beta=gamma");
  EXPECT_EQ(vocabulary("alpha"), "gamma");

  words("beta=gamma");
  learned("alpha=beta");
  EXPECT_EQ(vocabulary("alpha"), "beta");  // words.txt ran before the learned rule made "beta"
}

TEST_F(VocabularyTest, ReplacementsCompletePhrasesOfLaterRules) {
  // The replacement is the first or last letter of a later rule's phrase, or
  // its middle, or the phrase is found only across two replacements.
  words("q=x\nw=z\nx-y-z=found\nab=a\ncd=b\na-b=both");
  Case cases[] = {
      {"q-y-z", "found"},
      {"x-y-w", "found"},
      {"say q-y-w now", "say found now"},
      {"ab-cd", "both"},
      {"x-y-zz q-y-z", "x-y-zz found"},
  };
  for (const auto& c : cases) EXPECT_EQ(vocabulary(c.in), c.want) << c.in;
}

TEST_F(VocabularyTest, ARuleDoesNotSearchItsOwnReplacements) {
  words("go=go go\nab=abab\naa=b");
  EXPECT_EQ(vocabulary("go"), "go go");
  EXPECT_EQ(vocabulary("ab ab"), "abab abab");
  // "aaa": the first occurrence "aa" is followed by a letter; the search goes
  // on after it and finds no second one.
  EXPECT_EQ(vocabulary("aaa aa"), "aaa b");
}

// Rules whose heard phrase occurs in their own replacement double the text
// once each; the text stops growing at the limit, and the rules after the
// one that would cross it still apply.
TEST_F(VocabularyTest, SelfRepeatingRulesStopAtTheLimit) {
  std::string doubling;
  for (int i = 0; i < 30; ++i) doubling += "a=a a\n";
  learned(doubling + "b=c\n");
  // 2^11 copies of "a " fit into the limit of a 3-byte text; 2^12 do not.
  ASSERT_EQ(vocabularyLimit(3), 4 * 3 + 4096u);
  std::string want;
  for (int i = 0; i < 1 << 11; ++i) want += "a ";
  EXPECT_EQ(vocabulary("a b"), want + "c");

  // Any rule that would cross the limit leaves the text as the rules before
  // it left it; the same rule applies where the text is short enough.
  std::string big(3000, 'z');
  words("q=" + big + "\nq=short");
  EXPECT_EQ(vocabulary("q q"), "short short");
  EXPECT_EQ(vocabulary("q"), big);
}

TEST_F(VocabularyTest, WordCharactersOfEveryScriptBlockAMatch) {
  words("cafe=Café\nnet=NET");
  Case cases[] = {
      {"cafe", "Café"},
      {"cafeé", "cafeé"},            // letter after
      {"cafe\u0301", "cafe\u0301"},  // combining mark after
      {"\u0663net", "\u0663net"},    // Arabic-Indic digit before
      {"\u00B7net\u00B7", "\u00B7NET\u00B7"},  // middle dot is punctuation
      {"\u2014cafe\u2014", "\u2014Café\u2014"},
  };
  for (const auto& c : cases) EXPECT_EQ(vocabulary(c.in), c.want) << c.in;
}

TEST_F(VocabularyTest, RegularExpressionCharactersMatchLiterally) {
  words("c++=C++\na.b=AB\n(x)=paren\n[a-z]=class\n$HOME=home\n\\d=digit\nx|y=either");
  Case cases[] = {
      {"I write c++ daily", "I write C++ daily"},
      {"a.b", "AB"},
      {"axb", "axb"},
      {"(x)", "paren"},
      {"x", "x"},
      {"[a-z] q", "class q"},
      {"q", "q"},
      {"$HOME", "home"},
      {"\\d 5", "digit 5"},
      {"x|y", "either"},
      {"x y", "x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(vocabulary(c.in), c.want) << c.in;
}

TEST_F(VocabularyTest, BadRulesAreSkippedWithoutHarm) {
  words("\xFF\xFE=bad\ngit\xC3=bad\nok=fine");
  learned(std::string("nul\0byte=zero", 13));
  EXPECT_EQ(vocabulary("\xFF\xFE ok git hub"), "\uFFFD\uFFFD fine GitHub");

  // An unreadable words.txt (here a directory) contributes nothing.
  std::filesystem::remove(home.settings() + "/words.txt");
  home.write(".config/voxlet/words.txt/inner", "x");
  EXPECT_EQ(vocabulary("git hub"), "GitHub");
}

TEST_F(VocabularyTest, HugeRuleFilesAndPhrasesEndQuickly) {
  // One line of a megabyte, and a phrase too long for the pattern engine that
  // does occur in the text (searching it would take minutes); a long phrase
  // within the limit still works.
  std::string big(1 << 20, 'a');
  std::string tooLong, longOk;
  while (tooLong.size() < 300000) tooLong += "ab cd ";
  tooLong.pop_back();
  while (longOk.size() < 240) longOk += "ef gh ";
  longOk.pop_back();
  std::string upper = longOk;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  words(big + "=x\n" + tooLong + "=y\nzz=Z\n" + longOk + "=fine\n");
  EXPECT_EQ(vocabulary("zz git hub"), "Z GitHub");
  EXPECT_EQ(vocabulary(big), big);
  EXPECT_EQ(vocabulary(tooLong + " " + tooLong), tooLong + " " + tooLong);
  EXPECT_EQ(vocabulary("say " + upper + "."), "say fine.");

  // Thousands of rules, one of which matches.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "word" + std::to_string(i) + "=W" + std::to_string(i) + "\n";
  words(many);
  EXPECT_EQ(vocabulary("say word19999 and word7 not word77x"), "say W19999 and W7 not word77x");
}

// The rules applied the plain way, each rule searched with its own
// case-insensitive pattern over the whole text, for comparison with the
// vocabulary's search, which tries only the rules that can occur. A rule
// whose result would be longer than the limit is left out.
std::string plainRules(std::string text, const std::vector<std::pair<std::string, std::string>>& rules) {
  const size_t limit = vocabularyLimit(text.size());
  for (const auto& [heard, preferred] : rules) {
    RE2::Options opts;
    opts.set_case_sensitive(false);
    RE2 re(RE2::QuoteMeta(heard), opts);
    std::string out;
    size_t last = 0, pos = 0;
    re2::StringPiece whole(text), m;
    while (pos < text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
      size_t start = static_cast<size_t>(m.data() - text.data()), end = start + m.size();
      bool before = start > 0 && (std::isalnum(static_cast<unsigned char>(text[start - 1])) ||
                                  static_cast<unsigned char>(text[start - 1]) >= 0x80 || text[start - 1] == '_');
      bool after = end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                         static_cast<unsigned char>(text[end]) >= 0x80 || text[end] == '_');
      if (!before && !after) {
        out.append(text, last, start - last);
        out += preferred;
        last = end;
      }
      pos = end;
    }
    out.append(text, last, std::string::npos);
    if (out.size() <= limit) text = std::move(out);
  }
  return clean(text);
}

// Random rules and texts over a few words, so that rules occur, overlap,
// change only letter case, and build new occurrences of later rules out of
// their replacements. The alphabet's only non-ASCII letters are word
// characters, so the plain search above treats them alike.
TEST(VocabularyRules, AgreeWithAPlainSearchPerRule) {
  const char* words[] = {"ab", "AB", "Ab", "ba", "b", "a", "abab", "\xC3\xA9", "\xC3\x89t\xC3\xA9", "x-y", "X-Y", ".", "aB"};
  const size_t n = sizeof words / sizeof words[0];
  std::mt19937 rng(2024);
  auto phrase = [&](size_t maxWords, const char* join) {
    std::string p;
    size_t count = 1 + rng() % maxWords;
    for (size_t i = 0; i < count; ++i) p += std::string(i ? join : "") + words[rng() % n];
    return p;
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<std::pair<std::string, std::string>> rules;
    std::string lines;
    size_t count = 1 + rng() % 12;
    for (size_t i = 0; i < count; ++i) {
      std::string heard = phrase(3, rng() % 3 ? " " : "");
      std::string preferred;
      switch (rng() % 3) {
        case 0:  // letter case only
          preferred = heard;
          for (char& c : preferred)
            if (std::isalpha(static_cast<unsigned char>(c)) && rng() % 2) c = static_cast<char>(c ^ 0x20);
          break;
        case 1:
          preferred = phrase(3, " ");
          break;
        default:
          preferred = phrase(2, "");
      }
      rules.emplace_back(heard, preferred);
      lines += heard + "=" + preferred + "\n";
    }
    std::string text = phrase(30, " ");
    ASSERT_EQ(applyRules(text, lines), plainRules(text, rules)) << "text: " << text << "\nrules:\n" << lines;
  }
}

TEST_F(VocabularyTest, LinesAreShapedAsEachLineAlone) {
  words("pipe wire=PipeWire\nend. start=joined\nfirst line=1st\n");
  learned("LINE=Line\n");
  std::string text = "the pipe\nwire  one\n pipe wire, first line \n\nend.\nstart\t pipe wire";
  std::string perLine;
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    perLine += vocabulary(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    perLine += '\n';
    pos = nl + 1;
  }
  EXPECT_EQ(vocabularyLines(text), perLine);
  EXPECT_EQ(perLine, "the pipe\nwire one\nPipeWire, 1st\n\nend.\nstart PipeWire");
}

struct SnippetTest : ::testing::Test {
  TempHome home;
  void macros(const std::string& content) { home.setSetting("snippets.txt", content); }
};

TEST_F(SnippetTest, WholeUtteranceMatchesAName) {
  macros(
      "# sig = commented\n"
      "sig = Kind regards,   from me\n"
      "signature=Yours\n"
      "empty =   \t \n"
      "empty = second wins\n"
      "dup=first\n"
      "dup=second\n"
      " = no name\n"
      "no equals sign\n"
      "end. = never\n"
      "ctl=a\x01" "b\n"
      "c++=plus plus\n");
  struct Row {
    std::string in;
    std::string want;
    bool matched;
  } rows[] = {
      {"Sig.", "Kind regards, from me", true},
      {"  sig!? ", "Kind regards, from me", true},
      {"sig please", "sig please", false},
      {"SIGNATURE!", "Yours", true},
      {"my signature", "my signature", false},
      {"empty", "second wins", true},
      {"dup", "first", true},
      {"no equals sign", "no equals sign", false},
      {"end.", "end.", false},  // names are only trimmed of white space
      {"ctl", "a b", true},
      {"C++", "plus plus", true},
      {"# sig", "# sig", false},
      {"", "", false},
  };
  for (const auto& r : rows) {
    TextMatch got = snippet(r.in);
    EXPECT_EQ(got.text, r.want) << r.in;
    EXPECT_EQ(got.matched, r.matched) << r.in;
  }
}

TEST_F(SnippetTest, NoMacrosNeverMatch) {
  EXPECT_FALSE(snippet("sig").matched);
  macros("");
  EXPECT_FALSE(snippet("").matched);
  EXPECT_EQ(snippet(" sig ").text, " sig ");
}

TEST_F(SnippetTest, DateAndTimePlaceholders) {
  const char* oldTz = getenv("TZ");
  std::string savedTz = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // 2025-03-07 09:05:30 UTC, leaving half a minute before the minute turns.
  int64_t shift = 1741338330000LL - unixMillis();
  shiftWallClockForTesting(shift);

  macros("stamp=Today is {{date}} at {{time}}\ntwice={{date}}/{{date}} {{TIME}} {{other}} {time}");
  TextMatch stamp = snippet("stamp");
  TextMatch twice = snippet("twice");

  shiftWallClockForTesting(-shift);
  if (oldTz) setenv("TZ", savedTz.c_str(), 1); else unsetenv("TZ");
  tzset();

  EXPECT_EQ(stamp.text, "Today is 2025-03-07 at 09:05");
  EXPECT_EQ(twice.text, "2025-03-07/2025-03-07 {{TIME}} {{other}} {time}");
}

TEST(WordRune, LettersNumbersMarksAndUnderscore) {
  for (char32_t cp : {U'a', U'Z', U'7', U'_', U'é', U'ß', U'\u0301', U'\u0663', U'\u4E2D', U'\u2167'})
    EXPECT_TRUE(wordRune(cp)) << static_cast<uint32_t>(cp);
  for (char32_t cp : {U' ', U'.', U'-', U'\'', U'\u2019', U'\u00B7', U'\u200B', U'\uFFFD', U'+'})
    EXPECT_FALSE(wordRune(cp)) << static_cast<uint32_t>(cp);
}

}  // namespace
}  // namespace voxlet
