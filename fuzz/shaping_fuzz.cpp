// Spoken layout and local shaping of any recogniser output, valid UTF-8 or
// not: what goes to typing never holds a control byte. The raw bytes also go
// through every step on their own, which must merely not fail.
#include <stdlib.h>

#include "base/text.h"
#include "base/unicode.h"
#include "fuzz/fuzz_input.h"
#include "session/probe.h"
#include "text/layout.h"

using namespace voxlet;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No settings: the default mode and no user rules.
  ::setenv("XDG_CONFIG_HOME", "/nonexistent-voxlet-fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = fuzz::parts(fuzz::asText(data, size), 2);  // recogniser output, window class
  // Every recogniser's text reaches shaping through clean(), as here.
  std::string heard = clean(p[0]);
  std::string typed = localFormat(heard, false, p[1]);
  fuzz::check(validUtf8(typed), "typed text is not UTF-8", typed);
  fuzz::check(fuzz::noControls(typed), "typed text holds a control byte", typed);
  fuzz::check(fuzz::noControls(contextual("", clean(p[0]))), "contextual text holds a control byte", p[0]);

  std::string document = localFormat(heard, true, p[1]);
  fuzz::check(validUtf8(document), "document is not UTF-8", document);
  fuzz::check(fuzz::noControls(document, true), "document holds a control byte", document);
  (void)localFormat(p[0], false, p[1]);
  (void)layout(p[0]);
  (void)sentenceSpacing(p[0]);
  (void)quickRequest(p[0]);
  return 0;
}
