// The compositor's answers: the focused window and the keyboard list.
#include "fuzz/fuzz_input.h"
#include "session/typing.h"
#include "session/window.h"

using namespace voxlet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::asText(data, size);
  Window w = windowFromJson(in);
  fuzz::check(w.route.empty() || w.route == "WhatsApp" || w.route == "Prompt" || w.route == "Terminal" ||
                  w.route == "Browser" || w.route == "App",
              "unknown route", w.route);
  (void)terminal(w.windowClass);
  (void)w.styleApp();
  (void)usKeyboard(in);
  return 0;
}
