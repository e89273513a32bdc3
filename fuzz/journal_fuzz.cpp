// History files: names, times, entries and sealed entries.
#include "fuzz/fuzz_input.h"
#include "store/journal.h"

using namespace voxlet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::asText(data, size);
  if (isJournalName(in)) {
    // A valid name names a time that gives the same name back.
    JournalTime at = *parseAt(std::string(in.substr(0, 4)) + "-" + std::string(in.substr(4, 2)) + "-" +
                              std::string(in.substr(6, 2)) + "T" + std::string(in.substr(9, 2)) + ":" +
                              std::string(in.substr(11, 2)) + ":" + std::string(in.substr(13, 2)) + "." +
                              std::string(in.substr(16, 9)) + "Z");
    fuzz::check(journalName(at) == in, "name does not round-trip", in);
  }
  if (auto at = parseAt(in)) {
    auto again = parseAt(formatAt(*at));
    fuzz::check(again && *again == *at, "time does not round-trip", in);
  }
  if (auto entry = decodeEntry(in); entry.ok()) {
    auto again = decodeEntry(dumpJson(entryJson(entry.value)));
    fuzz::check(again.ok() && dumpJson(entryJson(again.value)) == dumpJson(entryJson(entry.value)),
                "entry does not round-trip", in);
  }
  static const JournalCipher cipher(std::string(32, 'k'));
  (void)cipher.open(in);
  return 0;
}
