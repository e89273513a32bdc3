// The control word in a client's first read.
#include "base/text.h"
#include "control/intake.h"
#include "fuzz/fuzz_input.h"

using namespace voxlet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::asText(data, size);
  std::string word = commandWord(in);
  fuzz::check(word.size() <= kMaxWordBytes, "word too long", in);
  fuzz::check(trimSpace(word) == word, "word not trimmed", in);
  // Only a known word has to be free of control bytes; other words may still carry them, because
  // the input can be any bytes at all.
  if (knownWord(word)) fuzz::check(fuzz::noControls(word), "known word with a control byte", in);
  return 0;
}
