// History files: names, times, entries and sealed entries.
#include "fuzz/fuzz_input.h"
#include "store/journal.h"

using namespace voxlet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::asText(data, size);
  if (isJournalName(in)) {
    // A valid name names a time that gives the same name back.
    auto parsed = parseAt(std::string(in.substr(0, 4)) + "-" + std::string(in.substr(4, 2)) + "-" +
                              std::string(in.substr(6, 2)) + "T" + std::string(in.substr(9, 2)) + ":" +
                              std::string(in.substr(11, 2)) + ":" + std::string(in.substr(13, 2)) + "." +
                              std::string(in.substr(16, 9)) + "Z");
    fuzz::check(parsed.has_value(), "a valid name names no time", in);
    fuzz::check(journalName(*parsed) == in, "name does not round-trip", in);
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
  // The input as a sealed file is a forgery: it never opens (a tag of 128
  // bits is not guessed). Sealed for real, it opens to itself, and with any
  // one byte changed (where and how the input's first bytes say) never.
  static const JournalCipher cipher(std::string(32, 'k'));
  auto forged = cipher.open(in);
  fuzz::check(!forged.ok() && forged.value.empty(), "a forged file opened", in);
  auto sealed = cipher.seal(in);
  fuzz::check(sealed.ok(), "sealing failed", in);
  auto opened = cipher.open(sealed.value);
  fuzz::check(opened.ok() && opened.value == in, "a sealed file does not open to its text", in);
  size_t at = size >= 2 ? (data[0] | data[1] << 8) % sealed.value.size() : 0;
  unsigned char flip = size >= 3 && data[2] != 0 ? data[2] : 1;
  std::string mutated = sealed.value;
  mutated[at] = static_cast<char>(static_cast<unsigned char>(mutated[at]) ^ flip);
  fuzz::check(!cipher.open(mutated).ok(), "a changed sealed file opened", in);
  fuzz::check(!cipher.open(std::string_view(sealed.value).substr(0, sealed.value.size() - 1)).ok(),
              "a shortened sealed file opened", in);
  return 0;
}
