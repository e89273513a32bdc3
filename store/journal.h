// The history journal: one encrypted file per finished dictation in the
// settings directory's "journal" folder, of which only the 100 newest stay.
// The key is the raw AES key in "history.key" beside the settings.
//
// Nothing is cached and nothing is locked: the daemon and the Studio may file
// and list at the same time. Every function here may be called from any
// thread; each reads the settings and the key afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/journal_cipher.h"  // the entries' cipher, which kept text shares

namespace voxlet {

using JournalTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// At most this many entries stay in the journal.
inline constexpr size_t kJournalKeep = 100;

// One history record. Field names are also the members of its JSON form.
struct Entry {
  JournalTime At{};      // when it was filed, UTC
  int64_t Words = 0;     // pieces of Text between runs of white space
  int64_t Seconds = 0;   // audio length, at least 1 when filed
  std::string Route;     // route name, or "Studio"
  std::string Text;      // empty unless the history setting is "on"
  std::string Engine;    // "Groq", "Offline", "Fallback", "Mixed" or ""
  int64_t LatencyMS = 0; // recognition start to result
};

// RFC 3339 in UTC with "Z": up to nine fractional digits, trailing zeros
// dropped, no fraction when it is zero ("2026-03-04T05:06:07.25Z").
std::string formatAt(JournalTime at);
// Reads an RFC 3339 time ("Z" or a numeric offset, any fraction of up to nine
// digits) as UTC; nothing when it is not one.
std::optional<JournalTime> parseAt(std::string_view text);

// The entry file name of `at`: YYYYMMDDTHHMMSS.nnnnnnnnn (25 characters,
// nanoseconds with zeros kept), so that names sort in time order.
std::string journalName(JournalTime at);
// True only for a whole name of exactly that form that is a valid date and
// time (month 01-12, a day of that month, hour 00-23, minute and second
// 00-59).
bool isJournalName(std::string_view name);

// The JSON form: exactly the seven members, in field order, none left out.
Json entryJson(const Entry& entry);
// Decodes one JSON object; members are matched without regard to case and
// other members are ignored; a missing member leaves its field zero. A member
// of the wrong type or an unreadable At is an error.
Result<Entry> decodeEntry(std::string_view json);

// Files one dictation when the setting "history" is "on" (with its text) or
// else "metrics" is "on" (text left empty, words still counted); with neither
// it does nothing, creates no key and returns no error. Seconds below 1 are
// stored as 1. Then prunes the journal to the newest 100. An error of the
// pruning comes after the entry itself was stored.
Error remember(std::string_view text, std::string_view route, int64_t seconds, std::string_view engine,
               int64_t latencyMs);

// Seals and stores a complete entry under the name of its At, then prunes.
// Never replaces another entry: when that name is taken (two filings in the
// same nanosecond, in this or another process), At moves on by one
// nanosecond until a free name is found; `entry.At` is the time stored.
Error fileEntry(Entry& entry);

// Prunes the journal to the newest 100 entries and, with `read`, returns
// them decrypted, newest first. Only regular files named by journalName count;
// anything else in the folder is neither read, counted nor removed. A missing
// folder is an empty journal. With `read`, the first of the newest 100 that
// cannot be read, opened or decoded fails the whole listing (no partial list).
// A file that another pruning removed first is no error.
Result<std::vector<Entry>> journal(bool read);

}  // namespace voxlet
