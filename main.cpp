/*
 * Hands the arguments to run() and turns an error into a message on stderr and exit status 1.
 */
#include <cstdio>

#include "control/cli.h"

int main(int argc, char** argv) {
  voxlet::Error err = voxlet::run(argc, argv);
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
