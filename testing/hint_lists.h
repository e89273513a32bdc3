// The prompt hint's fixed lists, word for word as the service is sent them,
// for the tests that check a hint or a form.
#pragma once

#include <string>

namespace voxlet::testing {

inline const std::string kEnglishHintList =
    "Linux kernel, kernel panic, initramfs, GRUB, dmesg, journalctl, pacman, TCP port, localhost, HTTP status, "
    "IP address, PipeWire, Hyprland, Omarchy, Groq Whisper Turbo, OpenAI, Codex, GitHub, CLI, API, T3 Code, "
    "Chrome, WhatsApp, Wayland, TypeScript, Python, JavaScript, Docker, Kubernetes, Vercel, PostgreSQL, systemd, "
    "Bash, C++, Rust, Go. ";
inline const std::string kMixedHintList =
    "தமிழ், English, சரி, பண்ணுங்க, code, Linux kernel, GitHub, API, Hyprland, deploy, server. ";

}  // namespace voxlet::testing
