// browser_shape: prints how the daemon shapes a transcript from the local
// recogniser that is typed into an ordinary window, with the vocabulary of
// the settings directory ($XDG_CONFIG_HOME/voxlet) as it stands on disk. The
// page tests run it after the page has saved a learned correction.
//   browser_shape TEXT
#include <iostream>

#include "text/layout.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: browser_shape TEXT\n";
    return 2;
  }
  std::cout << voxlet::localFormat(argv[1], false, "firefox") << '\n';
  return 0;
}
