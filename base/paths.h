// Where the user's files are.
#pragma once

#include <string>

namespace voxlet {

// $HOME, or empty when it is unset.
std::string homeDir();

// Joins path parts with single slashes; empty parts are skipped.
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace voxlet
