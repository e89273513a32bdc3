#include "text/layout.h"

#include <array>
#include <vector>

#include "base/terminal.h"
#include "base/text.h"
#include "base/unicode.h"
#include "store/settings.h"
#include "text/fold.h"
#include "text/matches.h"

namespace voxlet {

namespace {

const RE2& paragraphPattern() {
  static const RE2 re(R"((?i)[,.!? ]*\b(new paragraph|new line|line break)\b[,.!? ]*)");
  return re;
}

const RE2& ordinalPattern() {
  static const RE2 re(
      R"((?i)\b(first|second|third|fourth|fifth|sixth|seventh|eighth|ninth|tenth|finally)\b[, :]+)");
  return re;
}

const RE2& sentenceJoinPattern() {
  static const RE2 re(
      R"(([!?]|[a-z]{3,}\.)(I|We|You|They|It|Can|Please|The|This|That|Make|Do|How|What|Could|Also)\b)");
  return re;
}

const RE2& leadingFillerPattern() {
  static const RE2 re(R"((?i)^(?:(?:um+|uh+|erm+|uhm+)[, ]+)+)");
  return re;
}

const RE2& requestPattern() {
  static const RE2 re(
      "(?i)^(?:(?:please|can you|could you|would you|please can you) )?"
      "(?:check|review|fix|add|remove|update|use|keep|make|explain|write|create|build|show|open|send|"
      "change|test|find|run|compare|move|read|help|summarize|rewrite|implement|list|tell|give|let|set|"
      "do|don[\u2019']t)\\b");
  return re;
}

const RE2& disfluencyPattern() {
  static const RE2 re(
      R"((?i)\b(you know|kind of|sort of|like like|basically|uh+|um+|erm+|er+|sorry|i guess|i think|)"
      R"(no wait|and then|or rather|instead of|i meant|we was|they was|it do|he do|she do|it don.t|)"
      R"(it are|they is|we is|i has|and and|going to be)\b)");
  return re;
}

constexpr std::array<std::string_view, 10> kOrdinals = {
    "first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth", "tenth"};

bool verbatim() { return setting("mode") == "verbatim"; }

bool containsAny(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

bool endsSentence(std::string_view t) {
  return !t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == '?');
}

std::string_view trimChars(std::string_view s, std::string_view chars) {
  size_t first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

// Replaces each spoken "new line" or "line break" with a line break and each
// "new paragraph" with a blank line, keeping a sentence end that stood just
// before the command and dropping the punctuation and spaces around it.
std::string breakLines(std::string_view text) {
  return replaceMatches(paragraphPattern(), text, [](const PatternMatch& m) {
    std::string_view whole = m.group(0);
    std::string out;
    if (whole.front() == '.' || whole.front() == '!' || whole.front() == '?') out.push_back(whole.front());
    // "paragraph" has no letter that case-folds to a non-ASCII one, so an
    // ASCII comparison finds every way the pattern could have matched it.
    out += foldCase(whole).find("paragraph") != std::string::npos ? "\n\n" : "\n";
    return out;
  });
}

}  // namespace

const RE2& selfCorrectionPattern() {
  static const RE2 re(R"((?i)\b(no[, ]+wait|scratch that|i mean|actually|correction|make that|sorry[, ]+i meant)\b)");
  return re;
}

std::string layout(std::string_view text) {
  if (verbatim()) return std::string(text);
  std::string broken = breakLines(text);

  // The ordinals, up to one more than a list may hold. Without two of them,
  // the first at the very start, the text holds no list.
  struct Ordinal {
    size_t start, end;  // the whole match
    std::string_view word;
  };
  std::vector<Ordinal> ords;
  forEachMatch(ordinalPattern(), broken, [&](const PatternMatch& m) {
    ords.push_back({m.start(), m.end(), m.group(1)});
    return ords.size() <= kOrdinals.size();  // an eleventh match already gives up
  });
  if (ords.size() < 2 || ords.front().start != 0) return std::string(trimSpace(broken));

  // One "• item" line per ordinal, which must count up from "first" (the
  // last may be "finally"); a list that breaks off (out of order, an empty
  // item, more than ten) leaves the text as the commands left it.
  std::string out;
  for (size_t i = 0; i < ords.size(); ++i) {
    if (i >= kOrdinals.size()) return broken;
    std::string word = toLowerUtf8(ords[i].word);
    bool last = i + 1 == ords.size();
    if (word != kOrdinals[i] && !(last && word == "finally")) return broken;
    size_t itemEnd = last ? broken.size() : ords[i + 1].start;
    std::string_view item = trimChars(std::string_view(broken).substr(ords[i].end, itemEnd - ords[i].end), " ,");
    if (item.empty()) return broken;
    if (i > 0) out.push_back('\n');
    out += "\u2022 ";
    out += item;
  }
  return out;
}

std::string localFormat(std::string_view text, bool laidOut, std::string_view windowClass) {
  if (verbatim() || terminal(windowClass)) return std::string(text);
  if (TextMatch macro = snippet(text); macro.matched) return macro.text;
  std::string shaped = vocabulary(text);
  return laidOut ? layout(shaped) : shaped;
}

std::string sentenceSpacing(std::string_view text) {
  if (containsAny(text, "/\\@_`")) return std::string(text);
  return replaceMatches(sentenceJoinPattern(), text, [](const PatternMatch& m) {
    std::string out(m.group(1));
    out.push_back(' ');
    out += m.group(2);
    return out;
  });
}

TextMatch quickRequest(std::string_view text) {
  const TextMatch refuse{"", false};
  if (hasMatch(selfCorrectionPattern(), text) || text.find("--") != std::string_view::npos) return refuse;
  if (containsAny(text, "/\\@$=<>_|{}[];&`")) return refuse;

  std::string t(trimSpace(removeMatches(leadingFillerPattern(), text)));
  if (!hasMatch(requestPattern(), t) || hasMatch(disfluencyPattern(), t)) return refuse;
  if (!endsSentence(t)) return refuse;

  std::vector<std::string_view> words = fields(t);
  if (words.size() < 2 || words.size() > 24) return refuse;

  size_t stops = 0;
  for (char c : t) stops += c == '.' || c == '?' || c == '!';
  if (stops >= 3) return refuse;

  for (size_t i = 1; i < words.size(); ++i) {
    if (equalFold(trimChars(words[i - 1], ",.!?"), trimChars(words[i], ",.!?"))) return refuse;
  }

  if (toLowerUtf8(t).starts_with("can you ") && t.back() != '?') return refuse;

  Rune first = decodeRune(t, 0);
  if (first.valid) {
    std::string upper;
    appendUtf8(upper, toUpper(first.cp));
    t.replace(0, first.width, upper);
  }
  return {std::move(t), true};
}

}  // namespace voxlet
