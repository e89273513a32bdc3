// browser_journal: files history entries into the journal of the settings
// directory that XDG_CONFIG_HOME names, exactly as the daemon files them
// (history.key made when missing, one sealed file per entry), but with the
// times and latencies the test chooses. Standard input holds one JSON entry a
// line, in the journal's own JSON form ({"At": RFC 3339, "Words", "Seconds",
// "Route", "Text", "Engine", "LatencyMS"}). Exits 1 at the first entry that
// cannot be read or filed.
#include <cstdio>
#include <iostream>
#include <string>

#include "store/journal.h"

using namespace voxlet;

int main() {
  std::string line;
  int filed = 0;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto entry = decodeEntry(line);
    if (!entry.ok()) {
      std::fprintf(stderr, "browser_journal: %s\n", entry.err.message().c_str());
      return 1;
    }
    if (Error e = fileEntry(entry.value)) {
      std::fprintf(stderr, "browser_journal: %s\n", e.message().c_str());
      return 1;
    }
    ++filed;
  }
  std::printf("%d\n", filed);
  return 0;
}
