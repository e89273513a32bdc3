#include "base/paths.h"

#include <unistd.h>

#include <cstdlib>

namespace voxlet {

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// share/voxlet/ui beside the directory of the running executable: where a
// package (/usr/bin/voxlet, /usr/share/voxlet/ui) or any other prefix puts
// the files. Empty when the executable's path is unknown.
std::string bundledUiDir() {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  std::string path(exe, static_cast<size_t>(n));
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash) + "/../share/voxlet/ui";
}

}  // namespace

std::string uiPath(const std::string& name) {
  std::string own = joinPath(joinPath(homeDir(), ".local/share/voxlet/ui"), name);
  if (exists(own)) return own;
  std::string bundled = bundledUiDir();
  if (!bundled.empty() && exists(joinPath(bundled, name))) return joinPath(bundled, name);
  return own;
}

// Hot: on the path of every client command; see voxlet::run.
[[gnu::hot]] std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.back() == '/') return b.front() == '/' ? a + b.substr(1) : a + b;
  return b.front() == '/' ? a + b : a + "/" + b;
}

}  // namespace voxlet
