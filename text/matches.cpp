/*
 * Funnels replacing, removing and counting through one walk over the matches, so they agree on
 * which matches exist, empty ones included. The walk hands each match to a callback; only the
 * plain yes-or-no test asks RE2 directly.
 */
#include "text/matches.h"

#include <vector>

#include "base/unicode.h"

namespace voxlet {

// The `groups` vector is reused by the next search, so a PatternMatch holds good only during its
// callback. As an example, "x*" on "xa" reports [0, 1), skips the empty match at 1 because it
// touches the previous one, then reports the empty match at 2 and stops.
void forEachMatch(const RE2& re, std::string_view text, const std::function<bool(const PatternMatch&)>& fn) {
  int count = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(count));
  re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  size_t prevEnd = std::string_view::npos;
  while (pos <= text.size()) {
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), count)) return;
    PatternMatch m{groups.data(), count, text};
    size_t start = m.start(), end = m.end();
    if (start == end) {
      // Empty match: never right after the previous match, and step past one
      // character so the walk advances.
      bool skip = start == prevEnd;
      if (!skip && !fn(m)) return;
      if (start >= text.size()) return;
      pos = start + decodeRune(text, start).width;
      if (!skip) prevEnd = start;
      continue;
    }
    if (!fn(m)) return;
    prevEnd = end;
    pos = end;
  }
}

std::string replaceMatches(const RE2& re, std::string_view text,
                           const std::function<std::string(const PatternMatch&)>& replacement) {
  std::string out;
  size_t last = 0;
  forEachMatch(re, text, [&](const PatternMatch& m) {
    // `last` is the end of the previous match, so this copies the untouched text between the two;
    // the tail is added after the walk.
    out.append(text.substr(last, m.start() - last));
    out += replacement(m);
    last = m.end();
    return true;
  });
  out.append(text.substr(last));
  return out;
}

std::string removeMatches(const RE2& re, std::string_view text) {
  return replaceMatches(re, text, [](const PatternMatch&) { return std::string(); });
}

size_t countMatches(const RE2& re, std::string_view text) {
  size_t n = 0;
  forEachMatch(re, text, [&](const PatternMatch&) {
    ++n;
    return true;
  });
  return n;
}

bool hasMatch(const RE2& re, std::string_view text) {
  // No groups are requested, as only the existence of a match matters.
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

}  // namespace voxlet
