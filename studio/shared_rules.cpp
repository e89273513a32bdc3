// Writes the rules the page and the settings window share with the C++ code
// (the values of each setting, the language codes, which languages are
// English, the shortest clip) as two small generated scripts, at build time:
//   shared_rules PAGE_MODULE QML_SCRIPT
// PAGE_MODULE is an ES module (`export const`), QML_SCRIPT a `.pragma
// library` script for ui/Settings.qml; both hold the same names and values.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "recognition/audio.h"
#include "recognition/language_codes.h"
#include "store/setting_rules.h"

namespace voxlet {
namespace {

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A space-separated list as a JavaScript array of strings.
std::string array(std::string_view list) {
  std::string out = "[";
  while (!list.empty()) {
    const size_t end = list.find(' ');
    if (out.size() > 1) out += ", ";
    out += quoted(list.substr(0, end));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return out + "]";
}

std::string_view kindName(SettingKind kind) {
  switch (kind) {
    case SettingKind::Choice: return "choice";
    case SettingKind::OnOff: return "onOff";
    case SettingKind::Language: return "language";
    case SettingKind::Style: return "style";
  }
  return "";
}

// The declarations, each introduced by `declare` ("export const" or "var").
std::string body(std::string_view declare) {
  std::ostringstream out;
  const std::string d(declare);
  out << "// The shortest clip worth recognising, in bytes of 16-bit PCM at 16 kHz.\n"
      << d << " kMinClipBytes = " << kMinClipBytes << ";\n"
      << "// The language setting's values taken as English.\n"
      << d << " kEnglishLanguages = " << array(kEnglishLanguages) << ";\n"
      << "// The language codes, in the cloud's order.\n"
      << d << " kLanguageCodes = " << array(kLanguageCodes) << ";\n"
      << "// The longest style note, in characters (code points).\n"
      << d << " kMaxStyleChars = " << kMaxStyleChars << ";\n"
      << "// Each setting: its kind (choice, onOff, language, style), its values,\n"
      << "// those of them taken only with the local model pack, and whether the\n"
      << "// Studio saves it.\n"
      << d << " kSettings = {\n";
  for (const SettingRule& rule : kSettingRules)
    out << "  " << quoted(rule.name) << ": { kind: " << quoted(kindName(rule.kind)) << ", values: "
        << array(rule.values) << ", needsPack: " << array(rule.needsPack)
        << ", studio: " << (rule.studio ? "true" : "false") << " },\n";
  out << "};\n";
  return out.str();
}

constexpr std::string_view kHeader =
    "// Generated at build time from store/setting_rules.h, recognition/language_codes.h\n"
    "// and recognition/audio.h (by studio/shared_rules.cpp): change those, not this.\n";

bool write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::cerr << "shared_rules: cannot write " << path << "\n";
  return static_cast<bool>(out);
}

}  // namespace
}  // namespace voxlet

int main(int argc, char** argv) {
  using namespace voxlet;
  if (argc != 3) {
    std::cerr << "usage: shared_rules PAGE_MODULE QML_SCRIPT\n";
    return 2;
  }
  const bool page = write(argv[1], std::string(kHeader) + "\n" + body("export const"));
  const bool qml = write(argv[2], ".pragma library\n" + std::string(kHeader) + "\n" + body("var"));
  return page && qml ? 0 : 1;
}
