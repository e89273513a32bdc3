// Walking the matches of an RE2 pattern the way a global search does:
// non-overlapping, left to right, each search continuing where the previous
// match ended, with the text before that point still seen by \b and ^.
#pragma once

#include <re2/re2.h>

#include <functional>
#include <string>
#include <string_view>

namespace voxlet {

// One match: groups[0] is the whole match, groups[k] capture group k (a null
// data pointer when the group took no part). Offsets are relative to the text
// that was searched.
struct PatternMatch {
  const re2::StringPiece* groups;
  int count;  // number of entries in groups
  std::string_view text;

  size_t start(int k = 0) const { return static_cast<size_t>(groups[k].data() - text.data()); }
  size_t end(int k = 0) const { return start(k) + groups[k].size(); }
  std::string_view group(int k) const {
    return groups[k].data() ? std::string_view(groups[k].data(), groups[k].size()) : std::string_view();
  }
};

// Calls `fn` for every match of `re` in `text`. An empty match right after
// the previous match is skipped; after an empty match the search moves on by
// one character, so the walk always ends. `fn` returns false to stop early.
// Pure; any thread (RE2 objects are safe for concurrent searches).
void forEachMatch(const RE2& re, std::string_view text, const std::function<bool(const PatternMatch&)>& fn);

// The text with every match replaced by what `replacement` returns for it.
std::string replaceMatches(const RE2& re, std::string_view text,
                           const std::function<std::string(const PatternMatch&)>& replacement);

// The text with every match removed.
std::string removeMatches(const RE2& re, std::string_view text);

size_t countMatches(const RE2& re, std::string_view text);

// True when `re` matches somewhere in `text`.
bool hasMatch(const RE2& re, std::string_view text);

}  // namespace voxlet
