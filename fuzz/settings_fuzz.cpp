// Setting files as the daemon reads them, through a real file.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/text.h"
#include "fuzz/fuzz_input.h"
#include "store/settings.h"

using namespace voxlet;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char dir[] = "/tmp/voxlet-settings-fuzz-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  ::setenv("XDG_CONFIG_HOME", dir, 1);
  std::string voxlet = std::string(dir) + "/voxlet";
  ::mkdir(voxlet.c_str(), 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::asText(data, size);
  {
    std::ofstream out(config("mode"), std::ios::binary | std::ios::trunc);
    out.write(in.data(), static_cast<std::streamsize>(in.size()));
  }
  fuzz::check(setting("mode") == trimSpace(in), "setting differs from the trimmed file", in);
  return 0;
}
