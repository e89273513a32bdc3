#include "recognition/localpack.h"

#include <sys/stat.h>

#include "base/paths.h"
#include "store/settings.h"

namespace voxlet {

std::string localDir() { return joinPath(homeDir(), ".local/share/voxlet/offline"); }

static bool present(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool localReady() {
  std::string dir = localDir();
  // Without a home directory the path would be relative to wherever the
  // process happens to run, and a program found there must never be run.
  if (dir.empty() || dir.front() != '/') return false;
  return present(dir + "/venv/bin/python") && present(dir + "/tiny.en.bin");
}

bool canUseLocal() {
  std::string engine = setting("engine");
  return (engine == "offline" || engine == "fallback") && localReady();
}

}  // namespace voxlet
