// Vocabulary rule lines and voice macro bodies.
#include "base/unicode.h"
#include "fuzz/fuzz_input.h"
#include "text/vocabulary.h"

using namespace voxlet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = fuzz::parts(fuzz::asText(data, size), 2);  // text, rule lines
  std::string out = applyRules(p[0], p[1]);
  // However the rules feed on their own replacements, the text stays within
  // the limit of its input; clean() keeps valid UTF-8 as long as it was, and
  // turns each invalid byte into the three bytes of U+FFFD at most.
  const size_t limit = vocabularyLimit(p[0].size());
  if (validUtf8(p[0]) && validUtf8(p[1])) fuzz::check(out.size() <= limit, "rules grew past the limit", p[0]);
  fuzz::check(out.size() <= 3 * limit, "rules grew past the limit", p[0]);
  fuzz::check(validUtf8(out), "rules gave invalid UTF-8", out);
  fuzz::check(fuzz::noControls(out), "rules gave a control character", out);
  std::string body = expandPlaceholders(p[1]);
  fuzz::check(body.find("{{date}}") == std::string::npos && body.find("{{time}}") == std::string::npos,
              "placeholder left", body);
  return 0;
}
