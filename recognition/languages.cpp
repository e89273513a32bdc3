/*
 * Builds the prompt hint for a language setting and answers which codes are valid. The hint is a
 * built-in word list chosen by language, followed by the user's own hints; other languages get the
 * user's hints alone. Both code functions split the same list, so they cannot disagree.
 */
#include "recognition/languages.h"

#include <unordered_set>

#include "base/text.h"
#include "base/unicode.h"
#include "recognition/language_codes.h"
#include "store/settings.h"

namespace voxlet {

namespace {

constexpr size_t kMaxHintChars = 100;

constexpr const char* kEnglishHints =
    "Linux kernel, kernel panic, initramfs, GRUB, dmesg, journalctl, pacman, TCP port, localhost, HTTP "
    "status, IP address, PipeWire, Hyprland, Omarchy, Groq Whisper Turbo, OpenAI, Codex, GitHub, CLI, API, "
    "T3 Code, Chrome, WhatsApp, Wayland, TypeScript, Python, JavaScript, Docker, Kubernetes, Vercel, "
    "PostgreSQL, systemd, Bash, C++, Rust, Go. ";
constexpr const char* kMixedHints =
    "தமிழ், English, சரி, பண்ணுங்க, code, Linux kernel, GitHub, API, Hyprland, deploy, server. ";

}  // namespace

std::string recognitionHint(std::string_view language) {
  std::string user = clean(setting("hints.txt"));
  // Over the limit the whole text is dropped, not cut: 101 code points leave nothing. Counting
  // follows cleaning.
  if (runeCount(user) > kMaxHintChars) user.clear();
  // The built-in list ends in a space that separates it from the user's hints; with none, trimming
  // removes it.
  if (language == "mix") return std::string(trimSpace(std::string(kMixedHints) + user));
  if (isEnglish(language))
    return std::string(trimSpace(std::string(kEnglishHints) + user));
  return user;
}

bool validLanguage(std::string_view code) {
  static const std::unordered_set<std::string_view> kCodes = [] {
    std::unordered_set<std::string_view> codes;
    for (std::string_view c : fields(kLanguageCodes)) codes.insert(c);
    return codes;
  }();
  return code.size() == 2 && kCodes.count(code) > 0;
}

std::vector<std::string> languageCodes() {
  std::vector<std::string> codes;
  for (std::string_view c : fields(kLanguageCodes)) codes.emplace_back(c);
  return codes;
}

}  // namespace voxlet
