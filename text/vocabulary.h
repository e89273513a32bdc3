// Vocabulary rules (a heard phrase and its preferred spelling) and voice
// macros (a whole utterance replaced by a stored text).
//
// Rules come from three sources, read afresh on every call, in this order:
// the file "words.txt" in the settings directory, the setting "learned.txt",
// and five built-in rules. Rule lines: trimmed; empty lines and lines
// beginning with "#" are skipped; "heard=preferred" is cut at the first "=",
// both sides trimmed; a line without "=" maps the phrase to itself (only its
// letter case changes); a rule with an empty side is skipped.
//
// Macros are the lines of the setting "snippets.txt": "name=body", cut at the
// first "="; the name trimmed, the body passed through clean(); "{{date}}"
// and "{{time}}" in the body become the local date (YYYY-MM-DD) and time
// (HH:MM). Comment lines begin with "#" after trimming.
//
// Nothing here fails, and every function may be called from any thread. The
// rules of the last few sources are kept prepared (parsed, folded, and their
// multi-phrase search built), keyed by the sources' full text, so an edited
// file takes effect at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace voxlet {

// A text with a yes/no answer, for the steps that either produce a text or
// decline (`matched` false, text as each function says).
struct TextMatch {
  std::string text;
  bool matched = false;
};

// The five rules every user has, applied after words.txt and learned.txt.
inline constexpr std::string_view kBuiltinRules =
    "type script=TypeScript\n"
    "pipe wire=PipeWire\n"
    "git hub=GitHub\n"
    "hyper land=Hyprland\n"
    "post gre sql=PostgreSQL";

// True for "_" and every Unicode letter (L*), number (N*) and mark (M*).
bool wordRune(char32_t cp);

// Applies every rule in order, each to the text the previous ones left: all
// occurrences of the heard phrase, taken literally with letter case ignored
// (Unicode simple folding, as RE2's (?i)), are found left to right without
// overlap; those with no word character (wordRune) just before and just after
// are replaced by the preferred spelling. A rule whose search cannot be built
// (not valid UTF-8, or a heard phrase longer than 256 bytes, too long for the
// pattern engine to search quickly) is skipped, and so is a rule that would
// make the text longer than vocabularyLimit() of the input. The result is
// passed through clean().
std::string vocabulary(std::string_view text);

// The most bytes the rules may make of a text of `inputBytes` bytes (before
// the final clean()): four times the input and 4 KiB besides. A rule whose
// replacements would take the text past it is skipped, and the text stays as
// the rules before it left it; the later rules still apply. Without it, rules
// whose heard phrase occurs in their own replacement ("a=a a") double the
// text once per rule.
size_t vocabularyLimit(size_t inputBytes);

// vocabulary() for each line of a text, the newlines kept; the rule sources
// are read once for the whole text, and the limit is that of the whole text.
std::string vocabularyLines(std::string_view text);

// The same with the rule lines given (one source's text), for callers and
// tests that hold the rules already; then clean().
std::string applyRules(std::string_view text, std::string_view ruleLines);

// When a macro's name equals the utterance (trimmed of white space and then of
// " .?!," at both ends), letter case ignored: its expanded body and true; the
// first such line with a non-empty body wins. Otherwise the text unchanged
// and false.
TextMatch snippet(std::string_view text);

// The body with every "{{date}}" and "{{time}}" replaced, from one reading of
// unixMillis() in local time.
std::string expandPlaceholders(std::string_view body);

}  // namespace voxlet
