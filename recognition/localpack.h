// The optional local model pack: a Python virtual environment and two models
// under HOME/.local/share/voxlet/offline.
#pragma once

#include <string>

namespace voxlet {

// HOME/.local/share/voxlet/offline (relative when HOME is unset).
std::string localDir();

// Both "venv/bin/python" and "tiny.en.bin" exist in localDir(), and that is
// an absolute path (never a pack relative to the working directory).
bool localReady();

// The "engine" setting is "offline" or "fallback" and the pack is ready.
bool canUseLocal();

}  // namespace voxlet
