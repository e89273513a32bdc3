#include "control/kept_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/json.h"
#include "base/secret.h"
#include "store/journal.h"
#include "store/settings.h"

namespace voxlet {

namespace {

// The members of the sealed record. A journal entry sealed under the same
// key has neither, so one copied here is not taken for pending text.
constexpr const char* kTextMember = "pending";
constexpr const char* kUntilMember = "until";

// What sealing adds to a record: the nonce and the tag.
constexpr uint64_t kSealOverhead = 28;

}  // namespace

Error keepSealed(const std::string& path, std::string_view record) {
  if (setting("history") != "on") {
    forgetText(path);
    return Error();
  }
  Result<JournalCipher> cipher = journalCipher(true);
  if (!cipher.ok()) {
    forgetText(path);
    return cipher.err;
  }
  Result<std::string> sealed = cipher.value.seal(record);
  Error err = sealed.ok() ? saveFile(path, sealed.value) : sealed.err;
  if (err) forgetText(path);
  return err;
}

Error keepText(const std::string& path, std::string_view text, int64_t untilMillis) {
  Json record = Json::object();
  record[kTextMember] = std::string(text);
  record[kUntilMember] = untilMillis;
  std::string plain = dumpJson(record);
  Error err = keepSealed(path, plain);
  wipe(plain);
  return err;
}

void forgetText(const std::string& path) { ::unlink(path.c_str()); }

std::optional<std::string> takeSealed(const std::string& path, size_t maxRecord) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // A link is never followed: whatever it names is none of this file.
  bool fits = S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= maxRecord + kSealOverhead;
  Result<std::string> sealed = fits ? readFile(path) : Result<std::string>{"", Error::make("no file")};
  forgetText(path);
  if (!sealed.ok() || sealed.value.size() > maxRecord + kSealOverhead) return std::nullopt;
  Result<JournalCipher> cipher = journalCipher(false);
  if (!cipher.ok()) return std::nullopt;
  Result<std::string> plain = cipher.value.open(sealed.value);
  if (!plain.ok()) return std::nullopt;
  return std::move(plain.value);
}

std::optional<KeptText> takeText(const std::string& path) {
  std::optional<std::string> plain = takeSealed(path, kMaxFileBytes);
  if (!plain) return std::nullopt;
  Result<Json> record = parseJson(*plain);
  wipe(*plain);
  if (!record.ok() || !record.value.is_object()) return std::nullopt;
  auto text = record.value.find(kTextMember);
  auto until = record.value.find(kUntilMember);
  if (text == record.value.end() || !text->is_string() || until == record.value.end() ||
      !until->is_number_integer())
    return std::nullopt;
  KeptText kept{text->get<std::string>(), until->get<int64_t>()};
  if (kept.text.empty()) return std::nullopt;
  return kept;
}

}  // namespace voxlet
