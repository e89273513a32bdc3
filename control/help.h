// What `voxlet --help` and `voxlet --version` print: answered by the client
// itself, with no daemon and no desktop session.
#pragma once

#include <string>

namespace voxlet {

// The help text: a usage line, each word a user may give with a line on
// what it does (not the daemon's network helper, which the daemon alone
// starts), the options.
std::string helpText();

// "voxlet VERSION", the version of the tree (VERSION at its top).
std::string versionText();

// Whether `arg` asks for the help or the version; such an argument starts
// with '-', which no word the daemon serves does.
bool isHelpOption(const std::string& arg);
bool isVersionOption(const std::string& arg);

}  // namespace voxlet
