#include "control/kept_clip.h"

#include "base/json.h"
#include "base/secret.h"
#include "control/kept_text.h"
#include "session/recording_buffer.h"

namespace voxlet {

namespace {

// The sealed record: one line of JSON with what the session knew, a newline,
// then the PCM as recorded. Kept text and journal entries sealed under the
// same key have no such line, so neither is taken for a clip.
constexpr const char* kDeliveryMember = "clip";
constexpr const char* kRouteMember = "route";
constexpr const char* kClassMember = "class";
constexpr const char* kLanguageMember = "language";
constexpr const char* kUntilMember = "until";

// The line is made of short names; anything longer is not ours.
constexpr size_t kMaxHeaderBytes = 4096;

std::string clipRecord(const KeptClip& clip, int64_t untilMillis) {
  Json header = Json::object();
  header[kDeliveryMember] = clip.delivery;
  header[kRouteMember] = clip.route;
  header[kClassMember] = clip.windowClass;
  header[kLanguageMember] = clip.language;
  header[kUntilMember] = untilMillis;
  std::string record = dumpJson(header);
  record.reserve(record.size() + 1 + clip.pcm.size());
  record += '\n';
  record += clip.pcm;
  return record;
}

bool stringMember(const Json& object, const char* name, std::string& dest) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return false;
  dest = it->get<std::string>();
  return dest.size() <= kMaxHeaderBytes;
}

std::optional<KeptClip> clipFromRecord(std::string_view record, int64_t& untilMillis) {
  size_t newline = record.find('\n');
  if (newline == std::string_view::npos || newline > kMaxHeaderBytes) return std::nullopt;
  Result<Json> header = parseJson(record.substr(0, newline));
  if (!header.ok() || !header.value.is_object()) return std::nullopt;
  KeptClip clip;
  if (!stringMember(header.value, kDeliveryMember, clip.delivery) ||
      !stringMember(header.value, kRouteMember, clip.route) ||
      !stringMember(header.value, kClassMember, clip.windowClass) ||
      !stringMember(header.value, kLanguageMember, clip.language))
    return std::nullopt;
  if (clip.delivery != "start" && clip.delivery != "clipboard" && clip.delivery != "capture") return std::nullopt;
  auto until = header.value.find(kUntilMember);
  if (until == header.value.end() || !until->is_number_integer()) return std::nullopt;
  untilMillis = until->get<int64_t>();
  std::string_view pcm = record.substr(newline + 1);
  if (pcm.empty() || pcm.size() % 2 != 0 || pcm.size() > kMaxRecordingBytes) return std::nullopt;
  clip.pcm = std::string(pcm);
  return clip;
}

}  // namespace

void ClipKeeper::keep(std::shared_ptr<const KeptClip> clip) {
  if (!clip) return drop();
  clip_ = std::move(clip);
  until_ = SteadyClock::now() + life_;
  seal();
}

void ClipKeeper::drop() {
  clip_.reset();
  forgetText(path_);
}

void ClipKeeper::expire(SteadyClock::time_point now) {
  if (clip_ && now >= until_) drop();
}

void ClipKeeper::seal() const {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until_ - SteadyClock::now());
  std::string record = clipRecord(*clip_, unixMillis() + left.count());
  // Without the file the clip is still kept here, only not after a restart;
  // there is no one to tell.
  (void)keepSealed(path_, record);
  wipe(record);
}

void ClipKeeper::restore() {
  std::optional<std::string> record = takeSealed(path_, kMaxHeaderBytes + 1 + kMaxRecordingBytes);
  if (!record) return;
  int64_t untilMillis = 0;
  std::optional<KeptClip> clip = clipFromRecord(*record, untilMillis);
  wipe(*record);
  if (!clip) return;
  int64_t left = untilMillis - unixMillis();
  if (left <= 0) return;
  clip_ = std::make_shared<const KeptClip>(std::move(*clip));
  // A moment further off than a fresh lifetime (a clock set back) is cut to
  // that lifetime.
  until_ = SteadyClock::now() + std::min(std::chrono::milliseconds(left), life_);
  seal();
}

}  // namespace voxlet
