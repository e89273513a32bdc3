// The values each setting may take, as one table for every program that
// writes settings: the Studio checks what its page saves against it, and the
// page and the settings window read copies of it generated at build time
// (studio/shared_rules.cpp), so a value changed here reaches all three.
// Header only: the generator uses it without linking the store.
#pragma once

#include <cstddef>
#include <string_view>

namespace voxlet {

enum class SettingKind {
  Choice,    // one of `values`
  OnOff,     // "on" or "off"
  Language,  // one of `values` or a language code (recognition/language_codes.h)
  Style,     // one line of at most kMaxStyleChars characters (code points)
};

struct SettingRule {
  std::string_view name;
  SettingKind kind;
  std::string_view values;     // space-separated
  std::string_view needsPack;  // of `values`, those taken only while the local model pack is installed
  bool studio;                 // saved by the Studio too (the settings window saves every one)
};

constexpr std::size_t kMaxStyleChars = 220;

constexpr SettingRule kSettingRules[] = {
    {"engine", SettingKind::Choice, "groq fallback offline", "fallback offline", true},
    {"mode", SettingKind::Choice, "auto verbatim prompt clean casual formal", "", false},
    {"language", SettingKind::Language, "auto mix", "", true},
    {"quality", SettingKind::Choice, "fast precise", "", false},
    {"denoise", SettingKind::OnOff, "on off", "", true},
    {"chime", SettingKind::OnOff, "on off", "", false},
    {"history", SettingKind::OnOff, "on off", "", true},
    {"metrics", SettingKind::OnOff, "on off", "", true},
    {"verify", SettingKind::OnOff, "on off", "", true},
    {"captions", SettingKind::OnOff, "on off", "", true},
    {"style", SettingKind::Style, "", "", true},
};

// True when `word` is one of the space-separated words of `list`.
constexpr bool listed(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    const std::size_t end = list.find(' ');
    if (list.substr(0, end) == word) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

// The rule of the setting `name`, or null.
constexpr const SettingRule* settingRule(std::string_view name) {
  for (const SettingRule& rule : kSettingRules)
    if (rule.name == name) return &rule;
  return nullptr;
}

static_assert(listed("groq fallback offline", "offline") && !listed("groq fallback offline", "") &&
              !listed("groq fallback offline", "fall"));

}  // namespace voxlet
