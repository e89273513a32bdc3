// The cloud's answers: status lines, transcription and chat bodies.
#include "base/unicode.h"
#include "fuzz/fuzz_input.h"
#include "recognition/cloud.h"

using namespace voxlet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::asText(data, size);
  int status = httpStatus(in);
  fuzz::check(status == 0 || (status >= 100 && status <= 999), "status out of range", in);
  auto heard = transcriptFromBody(in);
  if (heard.ok()) {
    fuzz::check(validUtf8(heard.value), "transcript is not UTF-8", heard.value);
    fuzz::check(fuzz::noControls(heard.value), "transcript holds a control byte", heard.value);
  } else {
    fuzz::check(heard.value.empty(), "text beside an error", in);
  }
  (void)chatTextFromBody(in);
  return 0;
}
