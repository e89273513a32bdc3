/*
 * Turns a clip into text through the cloud's transcription endpoint. hear() refuses early where it
 * can, collects the form fields from the settings, has the clip encoded, wraps everything in a
 * multipart body and posts it. The reply then goes through the same decoding that
 * transcriptFromBody() applies to a body already at hand. Nothing is kept between calls: settings
 * are read and a boundary is drawn anew for each request.
 */
#include "recognition/transcription.h"

#include <vector>

#include "base/json.h"
#include "base/secret.h"
#include "base/text.h"
#include "recognition/audio.h"
#include "recognition/languages.h"
#include "store/settings.h"

namespace voxlet {

namespace {

// From the kernel's generator: each dictation runs on a new thread, where a
// user-space generator would first have to be set up and seeded.
Result<std::string> randomBoundary() {
  // 16 bytes give 32 hex digits, which need no quoting in the Content-Type header that hear()
  // builds.
  Result<std::string> b = randomHex(16);
  if (!b.ok()) return {"", Error::make("no random source for the form boundary")};
  return b;
}

// buildForm() writes the name between quotes without escaping, so it must hold no quote or line
// break; hear() passes only literals. The value may hold anything.
struct FormField {
  std::string name;
  std::string value;
};

// A multipart/form-data body: the plain fields, then the file part.
Result<std::string> buildForm(const std::vector<FormField>& fields, const Upload& file, std::string& boundary) {
  // Field names are left out of the search because they are fixed words, not content.
  auto occurs = [&](const std::string& b) {
    if (file.bytes.find(b) != std::string::npos || file.name.find(b) != std::string::npos) return true;
    for (const auto& f : fields)
      if (f.value.find(b) != std::string::npos) return true;
    return false;
  };
  // 128 random bits practically never occur in the content; a few draws
  // settle it.
  boundary.clear();
  // An empty `boundary` means that none has been accepted yet; the first draw that passes ends the
  // loop.
  for (int attempt = 0; attempt < 8 && boundary.empty(); ++attempt) {
    Result<std::string> b = randomBoundary();
    if (!b.ok()) return {"", b.err};
    if (!occurs(b.value)) boundary = std::move(b.value);
  }
  if (boundary.empty()) return {"", Error::make("no form boundary free of the content")};

  std::string out;
  size_t size = file.bytes.size() + 256;
  // 128 covers what surrounds a value: for "temperature" that is 36 bytes of delimiter line, 54 of
  // header and 2 of line end, 92 in all. Too low a guess would only cost a reallocation.
  for (const auto& f : fields) size += f.value.size() + 128;
  out.reserve(size);
  for (const auto& f : fields) {
    out += "--" + boundary + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + f.name + "\"\r\n\r\n";
    out += f.value;
    out += "\r\n";
  }
  out += "--" + boundary + "\r\n";
  out += "Content-Disposition: form-data; name=\"file\"; filename=\"" + file.name + "\"\r\n";
  out += "Content-Type: application/octet-stream\r\n\r\n";
  out += file.bytes;
  // The line break before the delimiter belongs to the delimiter, so the file's bytes arrive
  // unchanged. The closing "--" ends the form.
  out += "\r\n--" + boundary + "--\r\n";
  return {std::move(out), Error()};
}

Result<std::string> transcriptOf(const Json& reply) {
  if (Error e = expectObject(reply, "transcription"); e) return {"", e};
  std::string text;
  if (Error e = readMember(reply, "text", text); e) return {"", e};
  return {clean(text), Error()};
}

}  // namespace

Result<std::string> hear(const Groq& g, const Ctx& ctx, std::string_view clip,
                         const std::function<void()>& onSending, const std::optional<std::string>& languageGiven) {
  // The same refusal post gives, before spending time on the encoding.
  if (Error refused = cloudRefusal(g)) return {"", refused};
  // Checked after the refusal, so a refused setup is reported as such even when the context has
  // ended.
  if (ctx->done()) return {"", ctx->err()};

  std::vector<FormField> fields;
  // Only the exact word "precise" selects the larger model; an empty or misspelt setting gets
  // turbo.
  fields.push_back({"model", setting("quality") == "precise" ? "whisper-large-v3" : "whisper-large-v3-turbo"});
  fields.push_back({"temperature", "0"});
  // A language that is given but empty still replaces the setting.
  std::string language = languageGiven ? *languageGiven : setting("language");
  std::string hint = recognitionHint(language);
  if (!hint.empty()) fields.push_back({"prompt", hint});
  // Prompt and language are decided separately: "auto" can have a prompt without a language field,
  // and "de" with no hints has the reverse.
  if (validLanguage(language)) fields.push_back({"language", language});

  Upload upload = uploadAudio(ctx, clip);
  std::string boundary;
  // Fills in `boundary`, so it has to run before the content type below is put together.
  Result<std::string> form = buildForm(fields, upload, boundary);
  if (!form.ok()) return {"", form.err};

  Json reply;
  Error err = post(g, ctx, "audio/transcriptions", "multipart/form-data; boundary=" + boundary, form.value, reply,
                   &onSending);
  if (err) return {"", err};
  return transcriptOf(reply);
}

Result<std::string> transcriptFromBody(std::string_view body) {
  Json reply;
  if (Error err = decodeReply(body, reply)) return {"", err};
  return transcriptOf(reply);
}

}  // namespace voxlet
