// Undelivered text kept across a restart of the daemon. Only with the
// setting "history" on (the user agreed to have dictated text kept on disk):
// sealed with the journal's cipher (history.key), in one file in the runtime
// directory, beside the control socket. The file exists only while text is
// pending; a daemon that starts takes it over.
//
// Not thread-safe for one path: the daemon's main loop alone calls these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace voxlet {

// Text pending until a wall-clock moment (Unix milliseconds).
struct KeptText {
  std::string text;
  int64_t untilMillis = 0;
};

// With the setting "history" "on", replaces the file at `path` (mode 0600,
// through a temporary file and a rename, so that it is whole or absent) with
// `text` and `untilMillis` sealed under the journal's key, which is made if
// missing. Otherwise, or when that fails, no file is left at `path`; an error
// says why the text could not be kept. Text in memory is unaffected.
Error keepText(const std::string& path, std::string_view text, int64_t untilMillis);

// Removes the file at `path`, if any.
void forgetText(const std::string& path);

// Reads and removes the file at `path`. Nothing when there is none, or when
// it is no regular file, cannot be opened with the journal's key, or is not
// kept text (another sealed file put in its place); such a file is removed
// all the same. The moment may be past: the caller decides.
std::optional<KeptText> takeText(const std::string& path);

// The sealed file under the two above, for any record the daemon keeps
// across a restart. keepSealed writes `record` as keepText writes text
// (only with "history" on; otherwise, or on failure, no file is left);
// takeSealed reads, removes and opens the file as takeText does, and also
// refuses a file larger than `maxRecord` bytes would seal to.
Error keepSealed(const std::string& path, std::string_view record);
std::optional<std::string> takeSealed(const std::string& path, size_t maxRecord);

}  // namespace voxlet
