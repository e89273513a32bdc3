#include "text/vocabulary.h"

#include <re2/re2.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "base/wall_clock.h"
#include "base/text.h"
#include "base/unicode.h"
#include "store/settings.h"
#include "text/fold.h"
#include "text/phrase_search.h"

namespace voxlet {

namespace {

// Heard phrases longer than this are skipped: a case-folded literal of many
// kilobytes overflows RE2's DFA cache, and the search then falls back to a
// matcher whose time grows with the product of phrase and text lengths. The
// Studio allows 128 bytes per side of a rule.
constexpr size_t kMaxPhraseBytes = 256;

struct Rule {
  std::string_view heard;
  std::string_view preferred;
};

// Calls fn for each usable rule of `lines`, in order.
template <class F>
void eachRule(std::string_view lines, F&& fn) {
  size_t pos = 0;
  while (pos <= lines.size()) {
    size_t nl = lines.find('\n', pos);
    if (nl == std::string_view::npos) nl = lines.size();
    std::string_view line = trimSpace(lines.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    Rule r;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      r = {line, line};
    } else {
      r = {trimSpace(line.substr(0, eq)), trimSpace(line.substr(eq + 1))};
    }
    if (r.heard.empty() || r.preferred.empty()) continue;
    fn(r);
  }
}

// The code point that ends just before `pos`, or none (start of text, or a
// byte that is not part of valid UTF-8, which counts as a non-word character).
bool wordBefore(std::string_view text, size_t pos) {
  if (pos == 0) return false;
  size_t p = pos - 1;
  while (p > 0 && pos - p < 4 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
  Rune r = decodeRune(text, p);
  return r.valid && p + r.width == pos && wordRune(r.cp);
}

bool wordAt(std::string_view text, size_t pos) {
  if (pos >= text.size()) return false;
  Rune r = decodeRune(text, pos);
  return r.valid && wordRune(r.cp);
}

bool ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// One source's rules, prepared once: each usable rule with its folded heard
// phrase, and a search that tells in one pass which of them can occur in a
// text. A rule whose folded phrase is not a substring of the folded text
// cannot match (see foldCase).
struct RuleSet {
  struct Prepared {
    std::string heard, preferred;
    std::string folded;  // foldCase(heard)
    bool ascii;          // heard and preferred are ASCII
    bool caseOnly;       // ASCII, and preferred differs from heard in letter case at most
  };
  std::vector<Prepared> rules;
  std::unique_ptr<PhraseSearch> search;
  size_t longest = 0;  // the longest folded phrase, in bytes
};

std::shared_ptr<const RuleSet> prepare(std::string_view lines) {
  auto set = std::make_shared<RuleSet>();
  std::vector<std::string> phrases;
  eachRule(lines, [&](const Rule& r) {
    // Too long for the pattern engine, or not UTF-8: such a rule never applies.
    if (r.heard.size() > kMaxPhraseBytes || !validUtf8(r.heard)) return;
    RuleSet::Prepared p{std::string(r.heard), std::string(r.preferred), foldCase(r.heard), false, false};
    p.ascii = ascii(p.heard) && ascii(p.preferred);
    p.caseOnly = p.ascii && p.heard.size() == p.preferred.size() && equalFoldAscii(p.heard, p.preferred);
    set->longest = std::max(set->longest, p.folded.size());
    phrases.push_back(p.folded);
    set->rules.push_back(std::move(p));
  });
  set->search = std::make_unique<PhraseSearch>(phrases);
  return set;
}

// The prepared rules of `lines`. The few sources of the last calls are kept,
// so a dictation does not prepare a large dictionary again.
std::shared_ptr<const RuleSet> prepared(std::string_view lines) {
  constexpr size_t kKept = 4;
  static std::mutex mu;
  static std::vector<std::pair<std::string, std::shared_ptr<const RuleSet>>> kept;  // most recent first
  {
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = 0; i < kept.size(); ++i) {
      if (kept[i].first != lines) continue;
      std::rotate(kept.begin(), kept.begin() + static_cast<long>(i), kept.begin() + static_cast<long>(i) + 1);
      return kept.front().second;
    }
  }
  auto set = prepare(lines);
  std::lock_guard<std::mutex> lock(mu);
  kept.insert(kept.begin(), {std::string(lines), set});
  if (kept.size() > kKept) kept.pop_back();
  return set;
}

// The text being shaped with its folded form, kept in step.
struct Haystack {
  std::string& text;
  std::string folded;
  bool ascii;    // the text is ASCII: then folded is its lower case, offset for offset
  size_t limit;  // vocabularyLimit() of the text as it came in

  explicit Haystack(std::string& t) : text(t), limit(vocabularyLimit(t.size())) { refold(); }
  void refold() {
    folded = foldCase(text);
    ascii = voxlet::ascii(text);
  }
};

// The spans [start, end) of `text` where the rule counts: every occurrence,
// left to right without overlap, with no word character on either side.
// `ends`, when given, holds where the folded phrase ends in the folded text.
std::vector<std::pair<size_t, size_t>> occurrences(const Haystack& hay, const RuleSet::Prepared& rule,
                                                   const std::pair<const uint32_t*, const uint32_t*>* ends) {
  std::vector<std::pair<size_t, size_t>> counted;
  const std::string& text = hay.text;
  if (hay.ascii && rule.ascii && ends) {
    // The occurrences the search saw, taken left to right without overlap.
    size_t taken = 0;
    for (const uint32_t* e = ends->first; e != ends->second; ++e) {
      size_t start = *e - rule.folded.size();
      if (start < taken) continue;
      taken = *e;
      if (!wordBefore(text, start) && !wordAt(text, *e)) counted.emplace_back(start, *e);
    }
    return counted;
  }
  if (hay.ascii && rule.ascii) {
    // In an ASCII text a case-insensitive literal matches exactly where its
    // lower case occurs in the lower-cased text.
    std::string_view folded(hay.folded);
    for (size_t pos = folded.find(rule.folded); pos != std::string_view::npos;) {
      size_t end = pos + rule.folded.size();
      if (!wordBefore(text, pos) && !wordAt(text, end)) counted.emplace_back(pos, end);
      pos = folded.find(rule.folded, end);
    }
    return counted;
  }
  RE2::Options opts;
  opts.set_case_sensitive(false);
  opts.set_log_errors(false);
  RE2 re(RE2::QuoteMeta(re2::StringPiece(rule.heard.data(), rule.heard.size())), opts);
  if (!re.ok()) return counted;
  re2::StringPiece whole(text);
  re2::StringPiece m;
  size_t pos = 0;
  while (pos < text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    size_t end = start + m.size();
    if (!wordBefore(text, start) && !wordAt(text, end)) counted.emplace_back(start, end);
    pos = end > start ? end : start + 1;
  }
  return counted;
}

// Applies the rules of one source in order. Only the rules the phrase search
// found are tried; when a rule rewrites the text, the search runs again over
// what the rewrite can have brought together.
void applySource(Haystack& hay, std::string_view lines) {
  auto set = prepared(lines);
  PhraseMarks found(set->rules.size());
  // Where each phrase ends, while the folded text keeps the offsets it had
  // when searched: rules that only change letter case keep them.
  PhraseEnds ends;
  bool located = hay.ascii;
  if (located)
    set->search->locate(hay.folded, found, ends);
  else
    set->search->scan(hay.folded, found);
  for (size_t i = 0; i < set->rules.size(); ++i) {
    if (!found.has(i)) continue;
    const RuleSet::Prepared& rule = set->rules[i];
    // Every occurrence is found first; only then is anything replaced, so the
    // rule never sees its own replacements.
    std::pair<const uint32_t*, const uint32_t*> where;
    if (located) where = ends.of(i);
    auto counted = occurrences(hay, rule, located ? &where : nullptr);
    if (counted.empty()) continue;
    std::string& text = hay.text;
    if (hay.ascii && rule.caseOnly) {
      // Same length, same folded text: written in place.
      for (auto [start, end] : counted) text.replace(start, end - start, rule.preferred);
      continue;
    }
    // A rule that would take the text past the limit leaves it as it is.
    size_t removed = 0;
    for (auto [start, end] : counted) removed += end - start;
    if (text.size() - removed + counted.size() * rule.preferred.size() > hay.limit) continue;
    located = false;
    std::string out;
    out.reserve(text.size() + counted.size() * rule.preferred.size());
    size_t last = 0;
    for (auto [start, end] : counted) {
      out.append(text, last, start - last);
      out.append(rule.preferred);
      last = end;
    }
    out.append(text, last, std::string::npos);
    if (!hay.ascii || !rule.ascii) {
      text = std::move(out);
      hay.refold();
      found = PhraseMarks(set->rules.size());
      set->search->scan(hay.folded, found);
      continue;
    }
    // ASCII in, ASCII out: the folded text changes the same way, and a phrase
    // that occurs now but did not before overlaps a replacement. The spans
    // around each replacement are searched again; what occurred before still
    // may, and is checked when its rule comes.
    std::string lower = foldCase(rule.preferred);
    std::string folded;
    folded.reserve(out.size());
    std::vector<std::pair<size_t, size_t>> placed;
    last = 0;
    for (auto [start, end] : counted) {
      folded.append(hay.folded, last, start - last);
      placed.emplace_back(folded.size(), folded.size() + lower.size());
      folded.append(lower);
      last = end;
    }
    folded.append(hay.folded, last, std::string::npos);
    text = std::move(out);
    hay.folded = std::move(folded);
    const size_t reach = set->longest > 0 ? set->longest - 1 : 0;
    std::string_view now(hay.folded);
    size_t from = 0, to = 0;  // the span being gathered; spans that touch are searched as one
    for (size_t k = 0; k <= placed.size(); ++k) {
      size_t nextFrom = k < placed.size() ? (placed[k].first > reach ? placed[k].first - reach : 0) : now.size() + 1;
      if (k > 0 && nextFrom > to) set->search->scan(now.substr(from, to - from), found);
      if (k == placed.size()) break;
      size_t nextTo = std::min(placed[k].second + reach, now.size());
      if (k == 0 || nextFrom > to) from = nextFrom;
      to = k == 0 ? nextTo : std::max(to, nextTo);
    }
  }
}

}  // namespace

bool wordRune(char32_t cp) {
  if (cp < 0x80) {
    return cp == '_' || (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  }
  return isLetter(cp) || isNumber(cp) || isMark(cp);
}

size_t vocabularyLimit(size_t inputBytes) { return inputBytes * 4 + 4096; }

std::string applyRules(std::string_view text, std::string_view ruleLines) {
  std::string out(text);
  Haystack hay(out);
  applySource(hay, ruleLines);
  return clean(out);
}

namespace {

// Every source's rules applied to `text`, uncleaned.
std::string applyVocabulary(std::string_view text) {
  std::string out(text);
  Haystack hay(out);
  // A missing or unreadable words.txt contributes nothing.
  if (std::string path = config("words.txt"); !path.empty()) {
    if (auto words = readFile(path); words.ok()) applySource(hay, words.value);
  }
  applySource(hay, setting("learned.txt"));
  applySource(hay, kBuiltinRules);
  return out;
}

}  // namespace

std::string vocabulary(std::string_view text) { return clean(applyVocabulary(text)); }

std::string vocabularyLines(std::string_view text) {
  // A heard phrase is one line of a rule file, so no match spans a newline,
  // and a newline is no word character: one pass over the whole text finds
  // exactly the matches that a pass over each line would.
  std::string all = applyVocabulary(text);
  std::string out;
  out.reserve(all.size());
  size_t pos = 0;
  for (;;) {
    size_t nl = all.find('\n', pos);
    out += clean(std::string_view(all).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    out.push_back('\n');
    pos = nl + 1;
  }
  return out;
}

std::string expandPlaceholders(std::string_view body) {
  std::string out(body);
  if (out.find("{{") == std::string::npos) return out;
  time_t now = static_cast<time_t>(unixMillis() / 1000);
  struct tm local {};
  localtime_r(&now, &local);
  char date[32], timeOfDay[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  std::snprintf(timeOfDay, sizeof timeOfDay, "%02d:%02d", local.tm_hour, local.tm_min);
  auto replaceAll = [&out](std::string_view from, std::string_view to) {
    for (size_t p = out.find(from); p != std::string::npos; p = out.find(from, p + to.size())) {
      out.replace(p, from.size(), to);
    }
  };
  replaceAll("{{date}}", date);
  replaceAll("{{time}}", timeOfDay);
  return out;
}

TextMatch snippet(std::string_view text) {
  std::string_view key = trimSpace(text);
  constexpr std::string_view kEdge = " .?!,";
  size_t first = key.find_first_not_of(kEdge);
  key = first == std::string_view::npos ? std::string_view() : key.substr(first, key.find_last_not_of(kEdge) - first + 1);

  std::string macros = setting("snippets.txt");
  std::string foldedKey = foldCase(key);
  size_t pos = 0;
  while (pos < macros.size()) {
    size_t nl = macros.find('\n', pos);
    if (nl == std::string::npos) nl = macros.size();
    std::string_view line(macros.data() + pos, nl - pos);
    pos = nl + 1;
    if (trimSpace(line).starts_with('#')) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trimSpace(line.substr(0, eq));
    if (name.empty() || foldCase(name) != foldedKey) continue;
    std::string body = clean(line.substr(eq + 1));
    if (body.empty()) continue;
    return {expandPlaceholders(body), true};
  }
  return {std::string(text), false};
}

}  // namespace voxlet
