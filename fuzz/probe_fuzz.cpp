// The probe program's answers before and after typing, and what they decide:
// the leading space and whether the typing arrived.
#include "base/unicode.h"
#include "fuzz/fuzz_input.h"
#include "session/probe.h"

using namespace voxlet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = fuzz::parts(fuzz::asText(data, size), 3);  // first answer, second answer, typed text
  std::optional<FieldProbe> first = decodeProbe(p[0]);
  std::optional<FieldProbe> second = decodeProbe(p[1]);
  if (first) {
    fuzz::check(!first->Blocked || (first->Caret == 0 && first->Before.empty()), "password field content", p[0]);
    std::string typed = contextual(first->Before, p[2]);
    fuzz::check(typed == p[2] || typed == " " + std::string(p[2]), "contextual changed the text", p[2]);
    bool arrived = matchesInsertion(*first, second, typed);
    if (arrived) {
      fuzz::check(second && !second->Blocked, "match without a second answer", p[1]);
      // The caret moved by exactly the typed characters, without wrapping.
      fuzz::check(second->Caret - static_cast<int64_t>(runeCount(typed)) == first->Caret, "caret", p[1]);
    }
  }
  return 0;
}
