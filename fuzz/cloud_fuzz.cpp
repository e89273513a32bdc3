// The cloud's answers: status lines, transcription and chat bodies.
#include "base/unicode.h"
#include "cloud/chat.h"
#include "cloud/http_client.h"
#include "fuzz/fuzz_input.h"
#include "recognition/transcription.h"

using namespace voxlet;

namespace {

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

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
  // The chat answer keeps the model's line breaks and tabs (the shaping that
  // follows cleans them), but it is always UTF-8 and trimmed at both ends.
  auto edited = chatTextFromBody(in);
  if (edited.ok()) {
    fuzz::check(validUtf8(edited.value), "chat text is not UTF-8", edited.value);
    fuzz::check(edited.value.empty() || (!asciiSpace(edited.value.front()) && !asciiSpace(edited.value.back())),
                "chat text not trimmed", edited.value);
  } else {
    fuzz::check(edited.value.empty(), "chat text beside an error", in);
  }
  return 0;
}
