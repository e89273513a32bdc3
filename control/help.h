// What `voxlet --help` and `voxlet --version` print: answered by the client
// itself, with no daemon and no desktop session.
#pragma once

#include <string>

namespace voxlet {

// One command word and its one-line description.
struct CommandWord {
  const char* word;
  const char* does;
};

// Every word a user may give, in the order the help lists them (the daemon's
// network helper, started by the daemon alone, is not among them).
extern const CommandWord kCommandWords[];
extern const size_t kCommandWordCount;

// The help text: a usage line, each word with its description, the options.
std::string helpText();

// "voxlet VERSION", the version of the tree (VERSION at its top).
std::string versionText();

// Whether `arg` asks for the help or the version; such an argument starts
// with '-', which no word the daemon serves does.
bool isHelpOption(const std::string& arg);
bool isVersionOption(const std::string& arg);

}  // namespace voxlet
