// `voxlet studio` as the main executable starts it. The Studio is a program
// image of its own (studio/image_main.cpp), embedded in the executable: only
// it links the HTTP server library and the shared C++ runtime that library
// needs, so no other command pays for loading them.
#pragma once

#include "base/error.h"

namespace voxlet {

// Replaces this process with the embedded Studio image, run from a sealed
// memory file: the same process id, arguments (`argv`, null-terminated) and
// environment, so the key is handed over exactly as to the Studio itself.
// Returns only when the image cannot be started.
Error execStudio(char** argv);

}  // namespace voxlet
