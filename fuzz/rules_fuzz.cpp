// Vocabulary rule lines and voice macro bodies.
#include "base/unicode.h"
#include "fuzz/fuzz_input.h"
#include "text/vocabulary.h"

using namespace voxlet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = fuzz::parts(fuzz::asText(data, size), 2);  // text, rule lines
  std::string out = applyRules(p[0], p[1]);
  fuzz::check(validUtf8(out), "rules gave invalid UTF-8", out);
  fuzz::check(fuzz::noControls(out), "rules gave a control character", out);
  std::string body = expandPlaceholders(p[1]);
  fuzz::check(body.find("{{date}}") == std::string::npos && body.find("{{time}}") == std::string::npos,
              "placeholder left", body);
  return 0;
}
