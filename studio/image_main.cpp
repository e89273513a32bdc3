// The Studio's program image: `voxlet studio` runs it in place of the main
// executable (studio/launch.h), with the same arguments and environment.
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>

#include "studio/server.h"

int main(int, char** argv) {
  // Started from a memory file, the process would be named after the file's
  // descriptor; it keeps the name the executable gave it.
  if (argv[0]) {
    const char* slash = std::strrchr(argv[0], '/');
    ::prctl(PR_SET_NAME, slash ? slash + 1 : argv[0], 0, 0, 0);
  }
  voxlet::Error err = voxlet::studio();
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
