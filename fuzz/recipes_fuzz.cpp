// The Studio's test of saved line lists: recipes ("recipes.txt"), voice
// macros ("snippets.txt") and learned corrections ("learned.txt"). The page
// parses the recipes; the server only decides what may be saved, and what it
// accepts every reader must be able to take line by line.
#include "base/text.h"
#include "base/unicode.h"
#include "fuzz/fuzz_input.h"
#include "studio/api.h"

using namespace voxlet;

namespace {

constexpr size_t kListLimit = 16384;
constexpr size_t kLearnedLimit = 64000;

// Each line of `value` as the page and the daemon read it: trimmed; a final
// line feed ends the last line.
std::vector<std::string_view> lines(std::string_view value) {
  std::vector<std::string_view> out;
  while (!value.empty()) {
    size_t eol = value.find('\n');
    out.push_back(trimSpace(value.substr(0, eol)));
    value.remove_prefix(eol == std::string_view::npos ? value.size() : eol + 1);
  }
  return out;
}

// An accepted list: every line blank, a comment, or name=value with both
// sides non-empty once trimmed.
void checkList(std::string_view value) {
  fuzz::check(value.size() <= kListLimit, "list over its limit accepted", value);
  for (std::string_view line : lines(value)) {
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    fuzz::check(eq != std::string_view::npos, "list line without '=' accepted", line);
    fuzz::check(!trimSpace(line.substr(0, eq)).empty(), "list line without a name accepted", line);
    fuzz::check(!trimSpace(line.substr(eq + 1)).empty(), "list line without a value accepted", line);
  }
}

// Accepted corrections: heard=preferred on every line, each side free of
// control characters and of white space at its ends, one '=' alone.
void checkLearned(std::string_view value) {
  fuzz::check(value.size() <= kLearnedLimit, "corrections over their limit accepted", value);
  for (std::string_view line : lines(value)) {
    size_t eq = line.find('=');
    fuzz::check(eq != std::string_view::npos && line.find('=', eq + 1) == std::string_view::npos,
                "correction without exactly one '=' accepted", line);
    for (std::string_view side : {line.substr(0, eq), line.substr(eq + 1)}) {
      fuzz::check(!side.empty() && validUtf8(side) && fuzz::noControls(side), "unclean correction accepted", line);
      fuzz::check(trimSpace(side) == side, "correction side with white space at an end accepted", line);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = fuzz::parts(fuzz::asText(data, size), 2);  // two texts, joined below
  std::string joined = std::string(p[0]) + "\n" + std::string(p[1]);
  for (const char* name : {"recipes.txt", "snippets.txt", "learned.txt"}) {
    bool list = std::string_view(name) != "learned.txt";
    size_t limit = list ? kListLimit : kLearnedLimit;
    bool first = validSetting(name, p[0]);
    bool second = validSetting(name, p[1]);
    for (std::string_view value : {p[0], p[1]}) {
      if (!validSetting(name, value)) continue;
      if (list)
        checkList(value);
      else
        checkLearned(value);
    }
    // Lines are judged one by one: two accepted texts joined by a line feed
    // are accepted while they fit, and a refused one spoils any join. (A
    // correction list takes no blank line, which an empty first text or one
    // ending in a line feed would make.)
    bool blankMade = p[0].empty() || p[0].back() == '\n';
    if (joined.size() <= limit && (list || !blankMade))
      fuzz::check(validSetting(name, joined) == (first && second), "join judged otherwise than its lines", joined);
  }
  return 0;
}
