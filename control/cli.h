// The command line: one word, served in this process or sent to the daemon.
#pragma once

#include <string>

#include "base/error.h"

namespace voxlet {

// Interprets the command line; the error is printed by main.
Error run(int argc, char** argv);

}  // namespace voxlet
