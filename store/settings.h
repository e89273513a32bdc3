// Settings: one plain file per key in the user's configuration directory,
// read afresh at every use and replaced atomically on write. Safe from any
// thread or process; there is no cache and no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace voxlet {

// The settings directory: $XDG_CONFIG_HOME/voxlet, else $HOME/.config/voxlet;
// empty when XDG_CONFIG_HOME is relative or neither is set.
std::string settingsDir();

// The full path of `key`'s file ("journal/NAME" names a file below), or empty
// when there is no configuration directory.
std::string config(std::string_view key);

// The file's whole content with white space trimmed at both ends; empty when
// the file is missing, unreadable or empty. Never fails.
std::string setting(std::string_view key);

// Replaces `key`'s file with `bytes` through a temporary file in the same
// directory and a rename, so a reader sees the old or the new content, never a
// part. Directories are made with mode 0700, the file gets 0600. On failure
// the old content stays and no temporary file is left.
Error save(std::string_view key, std::string_view bytes);

// As save, for a file at `path` outside the settings directory, whose
// directory must exist.
Error saveFile(const std::string& path, std::string_view bytes);

// As save, but never replaces a file that already has the key's name, even
// when another process writes it at the same moment: the value is false (and
// nothing is written) when such a file exists, true when `bytes` now are the
// key's content.
Result<bool> saveNew(std::string_view key, std::string_view bytes);

// The largest file readFile reads: far above any real setting, vocabulary or
// journal entry.
constexpr uint64_t kMaxFileBytes = 16 << 20;

// Reads a whole regular file (through links); an error when it cannot be
// opened or read, is no regular file (a device, a FIFO: never waited on) or
// holds more than kMaxFileBytes.
Result<std::string> readFile(const std::string& path);

}  // namespace voxlet
