#include "store/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/fd.h"
#include "base/text.h"
#include "store/settings.h"

namespace voxlet {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

constexpr size_t kNameLength = 25;
// Filings that find their name taken move on by a nanosecond; this many
// collisions in a row mean something else is wrong.
constexpr int kMaxNameTries = 1000;

// The calendar parts of a time in UTC.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

Civil civilOf(JournalTime at) {
  auto day = std::chrono::floor<days>(at);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<nanoseconds> hms{at - day};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(hms.hours().count()),
               static_cast<unsigned>(hms.minutes().count()),
               static_cast<unsigned>(hms.seconds().count()),
               hms.subseconds().count()};
}

// The time of valid calendar parts; nothing when a part is out of range.
std::optional<JournalTime> timeOf(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                  unsigned second, int64_t nanos) {
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59 || nanos < 0 || nanos > 999999999) return std::nullopt;
  // The clock counts nanoseconds in 64 bits (about the years 1678 to 2261):
  // a time beyond that is no time, never a wrapped one.
  int64_t seconds = int64_t{std::chrono::sys_days(ymd).time_since_epoch().count()} * 86400 + hour * 3600 +
                    minute * 60 + second;
  // Before 1970 the fraction counts back from the next second, so that the
  // clock's very first instant does not overflow on the way.
  if (seconds < 0 && nanos > 0) {
    seconds += 1;
    nanos -= 1000000000;
  }
  int64_t count;
  if (__builtin_mul_overflow(seconds, int64_t{1000000000}, &count) || __builtin_add_overflow(count, nanos, &count))
    return std::nullopt;
  return JournalTime(nanoseconds(count));
}

// `t` moved back by `offset`; nothing when that leaves the clock's range.
std::optional<JournalTime> shifted(JournalTime t, std::chrono::minutes offset) {
  int64_t count;
  if (__builtin_sub_overflow(int64_t{t.time_since_epoch().count()}, int64_t{offset.count()} * 60000000000, &count))
    return std::nullopt;
  return JournalTime(nanoseconds(count));
}

// Reads exactly `n` ASCII digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::string formatAt(JournalTime at) {
  Civil c = civilOf(at);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour, c.minute,
                        c.second);
  std::string out(buf, static_cast<size_t>(n));
  if (c.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(c.nanos));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

std::optional<JournalTime> parseAt(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  int64_t year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t count = pos - start;
    if (count == 0 || count > 9) return std::nullopt;
    digits(s, start, count, nanos);
    for (size_t i = count; i < 9; ++i) nanos *= 10;
  }
  std::chrono::minutes offset{0};
  if (pos + 1 == s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    // UTC
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int64_t oh, om;
    if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = std::chrono::minutes(oh * 60 + om);
    if (s[pos] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  auto local = timeOf(static_cast<int>(year), static_cast<unsigned>(month), static_cast<unsigned>(day),
                      static_cast<unsigned>(hour), static_cast<unsigned>(minute), static_cast<unsigned>(second), nanos);
  if (!local) return std::nullopt;
  return shifted(*local, offset);
}

std::string journalName(JournalTime at) {
  Civil c = civilOf(at);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02u%02u%02u.%09lld", c.year, c.month, c.day, c.hour,
                        c.minute, c.second, static_cast<long long>(c.nanos));
  return std::string(buf, static_cast<size_t>(n));
}

bool isJournalName(std::string_view name) {
  int64_t year, month, day, hour, minute, second, nanos;
  if (name.size() != kNameLength || !digits(name, 0, 4, year) || !digits(name, 4, 2, month) ||
      !digits(name, 6, 2, day) || name[8] != 'T' || !digits(name, 9, 2, hour) || !digits(name, 11, 2, minute) ||
      !digits(name, 13, 2, second) || name[15] != '.' || !digits(name, 16, 9, nanos))
    return false;
  return timeOf(static_cast<int>(year), static_cast<unsigned>(month), static_cast<unsigned>(day),
                static_cast<unsigned>(hour), static_cast<unsigned>(minute), static_cast<unsigned>(second), nanos)
      .has_value();
}

Json entryJson(const Entry& e) {
  Json j = Json::object();
  j["At"] = formatAt(e.At);
  j["Words"] = e.Words;
  j["Seconds"] = e.Seconds;
  j["Route"] = e.Route;
  j["Text"] = e.Text;
  j["Engine"] = e.Engine;
  j["LatencyMS"] = e.LatencyMS;
  return j;
}

Result<Entry> decodeEntry(std::string_view json) {
  auto parsed = parseJson(json);
  if (!parsed.ok()) return {{}, parsed.err};
  const Json& j = parsed.value;
  if (!j.is_object()) return {{}, Error::make("history entry is not a json object")};
  Entry e;
  std::string at;
  for (Error err : {readMember(j, "At", at), readMember(j, "Words", e.Words), readMember(j, "Seconds", e.Seconds),
                    readMember(j, "Route", e.Route), readMember(j, "Text", e.Text),
                    readMember(j, "Engine", e.Engine), readMember(j, "LatencyMS", e.LatencyMS)}) {
    if (err) return {{}, err};
  }
  if (const Json* m = findMember(j, "At"); m && m->is_string()) {
    auto t = parseAt(at);
    if (!t) return {{}, Error::make("history entry: invalid time \"" + at + "\"")};
    e.At = *t;
  }
  return {std::move(e), Error()};
}

Error remember(std::string_view text, std::string_view route, int64_t seconds, std::string_view engine,
               int64_t latencyMs) {
  bool withText = setting("history") == "on";
  if (!withText && setting("metrics") != "on") return Error();
  Entry e;
  e.At = std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  e.Words = static_cast<int64_t>(fields(text).size());
  e.Seconds = seconds < 1 ? 1 : seconds;
  e.Route = std::string(route);
  if (withText) e.Text = std::string(text);
  e.Engine = std::string(engine);
  e.LatencyMS = latencyMs;
  return fileEntry(e);
}

Error fileEntry(Entry& entry) {
  auto cipher = journalCipher(true);
  if (!cipher.ok()) return cipher.err;
  bool stored = false;
  // The clock may repeat a reading (a coarse clock source, a step back, or
  // another process filing at the same instant); a taken name is never
  // replaced, the entry moves on by a nanosecond instead.
  for (int i = 0; i < kMaxNameTries && !stored; ++i) {
    if (i > 0) entry.At += nanoseconds(1);
    auto sealed = cipher.value.seal(dumpJson(entryJson(entry)));
    if (!sealed.ok()) return sealed.err;
    auto saved = saveNew("journal/" + journalName(entry.At), sealed.value);
    if (!saved.ok()) return saved.err;
    stored = saved.value;
  }
  if (!stored) return Error::make("history: no free entry name");
  return journal(false).err;
}

Result<std::vector<Entry>> journal(bool read) {
  std::string dir = config("journal");
  if (dir.empty()) return {{}, Error()};  // no settings directory, so no journal either
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOENT) return {{}, Error()};
    return {{}, Error::fromErrno("open " + dir, errno)};
  }
  std::unique_ptr<DIR, DirClose> d(::fdopendir(dfd));
  if (!d) {
    Error e = Error::fromErrno("open " + dir, errno);
    ::close(dfd);
    return {{}, e};
  }

  std::vector<std::string> names;
  // Bounded by the directory's size: readdir returns each entry once.
  for (;;) {
    errno = 0;
    dirent* de = ::readdir(d.get());
    if (!de) {
      if (errno != 0) return {{}, Error::fromErrno("read " + dir, errno)};
      break;
    }
    std::string_view name = de->d_name;
    if (isJournalName(name)) names.emplace_back(name);
  }
  // Names of this form sort in time order: newest first.
  std::sort(names.begin(), names.end(), std::greater<>());

  std::vector<Entry> entries;
  std::optional<JournalCipher> cipher;
  size_t counted = 0;
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // pruned by another process meanwhile
      return {{}, Error::fromErrno("stat " + dir + "/" + name, errno)};
    }
    if (!S_ISREG(st.st_mode)) continue;
    ++counted;
    if (counted > kJournalKeep) {
      if (::unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT)
        return {{}, Error::fromErrno("remove " + dir + "/" + name, errno)};
      continue;
    }
    if (!read) continue;
    if (!cipher) {
      auto c = journalCipher(false);
      if (!c.ok()) return {{}, c.err};
      cipher.emplace(std::move(c.value));
    }
    std::string path = dir + "/" + name;
    auto sealed = readFile(path);
    if (!sealed.ok()) {
      // Another process's pruning may remove an entry after this listing
      // saw it: it has left the journal and is not a damaged entry.
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        --counted;
        continue;
      }
      return {{}, sealed.err};
    }
    auto plain = cipher->open(sealed.value);
    if (!plain.ok()) return {{}, Error::make(name + ": " + plain.err.message())};
    auto entry = decodeEntry(plain.value);
    OPENSSL_cleanse(plain.value.data(), plain.value.size());
    if (!entry.ok()) return {{}, Error::make(name + ": " + entry.err.message())};
    entries.push_back(std::move(entry.value));
  }
  return {std::move(entries), Error()};
}

}  // namespace voxlet
