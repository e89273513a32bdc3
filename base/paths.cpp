#include "base/paths.h"

#include <cstdlib>

namespace voxlet {

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::string uiPath(const std::string& name) {
  return joinPath(joinPath(homeDir(), ".local/share/voxlet/ui"), name);
}

// Hot: on the path of every client command; see voxlet::run.
[[gnu::hot]] std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.back() == '/') return b.front() == '/' ? a + b.substr(1) : a + b;
  return b.front() == '/' ? a + b : a + "/" + b;
}

}  // namespace voxlet
