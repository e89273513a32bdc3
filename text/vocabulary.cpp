#include "text/vocabulary.h"

#include <re2/re2.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "base/unicode.h"
#include "store/settings.h"
#include "text/fold.h"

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

// The case-folded text, for a cheap test of whether a rule can occur at all:
// a rule whose folded phrase is not a substring of it cannot match (see
// foldCase), so its pattern is never built. Most rules of a large dictionary
// do not occur in a given transcript; a bitmap of the byte pairs of the text
// turns most of them away before any substring search.
class Haystack {
 public:
  explicit Haystack(std::string_view text) { reset(text); }

  void reset(std::string_view text) {
    folded_ = foldCase(text);
    pairs_.fill(0);
    for (size_t i = 0; i + 1 < folded_.size(); ++i) {
      unsigned pair = static_cast<unsigned char>(folded_[i]) << 8 | static_cast<unsigned char>(folded_[i + 1]);
      pairs_[pair >> 6] |= uint64_t{1} << (pair & 63);
    }
  }

  bool mayContain(std::string_view phrase) const {
    std::string needle = foldCase(phrase);
    for (size_t i = 0; i + 1 < needle.size(); ++i) {
      unsigned pair = static_cast<unsigned char>(needle[i]) << 8 | static_cast<unsigned char>(needle[i + 1]);
      if (!(pairs_[pair >> 6] & (uint64_t{1} << (pair & 63)))) return false;
    }
    return folded_.find(needle) != std::string::npos;
  }

 private:
  std::string folded_;
  std::array<uint64_t, 1024> pairs_;
};

// Applies one rule to `text`, whose folded form `hay` holds; returns true when
// it replaced something.
bool applyRule(std::string& text, const Haystack& hay, const Rule& rule) {
  if (rule.heard.size() > kMaxPhraseBytes) return false;
  // Case folding pairs characters of at most three UTF-8 bytes with ones of at
  // least one byte, so a longer phrase cannot occur.
  if (rule.heard.size() > 3 * text.size()) return false;
  if (!validUtf8(rule.heard)) return false;
  if (!hay.mayContain(rule.heard)) return false;

  RE2::Options opts;
  opts.set_case_sensitive(false);
  opts.set_log_errors(false);
  RE2 re(RE2::QuoteMeta(re2::StringPiece(rule.heard.data(), rule.heard.size())), opts);
  if (!re.ok()) return false;

  // Every occurrence is found first; only then is anything replaced, so the
  // rule never sees its own replacements.
  std::vector<std::pair<size_t, size_t>> counted;
  re2::StringPiece whole(text);
  re2::StringPiece m;
  size_t pos = 0;
  while (pos < text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    size_t end = start + m.size();
    if (!wordBefore(text, start) && !wordAt(text, end)) counted.emplace_back(start, end);
    pos = end > start ? end : start + 1;
  }
  if (counted.empty()) return false;

  std::string out;
  out.reserve(text.size() + counted.size() * rule.preferred.size());
  size_t last = 0;
  for (auto [start, end] : counted) {
    out.append(text, last, start - last);
    out.append(rule.preferred);
    last = end;
  }
  out.append(text, last, std::string::npos);
  text = std::move(out);
  return true;
}

void applySource(std::string& text, Haystack& hay, std::string_view lines) {
  eachRule(lines, [&](const Rule& r) {
    if (applyRule(text, hay, r)) hay.reset(text);
  });
}

}  // namespace

bool wordRune(char32_t cp) {
  if (cp < 0x80) {
    return cp == '_' || (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  }
  return isLetter(cp) || isNumber(cp) || isMark(cp);
}

std::string applyRules(std::string_view text, std::string_view ruleLines) {
  std::string out(text);
  Haystack hay(out);
  applySource(out, hay, ruleLines);
  return clean(out);
}

namespace {

// Every source's rules applied to `text`, uncleaned.
std::string applyVocabulary(std::string_view text) {
  std::string out(text);
  Haystack hay(out);
  // A missing or unreadable words.txt contributes nothing.
  if (std::string path = config("words.txt"); !path.empty()) {
    if (auto words = readFile(path); words.ok()) applySource(out, hay, words.value);
  }
  applySource(out, hay, setting("learned.txt"));
  applySource(out, hay, kBuiltinRules);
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
  char date[32], clock[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  std::snprintf(clock, sizeof clock, "%02d:%02d", local.tm_hour, local.tm_min);
  auto replaceAll = [&out](std::string_view from, std::string_view to) {
    for (size_t p = out.find(from); p != std::string::npos; p = out.find(from, p + to.size())) {
      out.replace(p, from.size(), to);
    }
  };
  replaceAll("{{date}}", date);
  replaceAll("{{time}}", clock);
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
