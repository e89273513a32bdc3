// Where the user's files are.
#pragma once

#include <string>

namespace voxlet {

// $HOME, or empty when it is unset.
std::string homeDir();

// A file in the ui directory: HOME/.local/share/voxlet/ui/NAME (the overlay
// program's pages and the sound cues live there, installed apart). When the
// user has no such file, the one a package installed beside the executable
// (BINDIR/../share/voxlet/ui/NAME) is taken if it exists; otherwise the
// path under HOME is returned all the same.
std::string uiPath(const std::string& name);

// Joins path parts with single slashes; empty parts are skipped.
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace voxlet
