// The status line: what the overlay program and `watch` clients read, one
// compact JSON object per change, members always in this order:
//
//   {"stage":"listening","level":0.500,"target":"","engine":"","ms":0,"pending":false}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace voxlet {

struct StatusFields {
  std::string_view stage;
  double level = 0;  // written with three decimals, clamped to 0..1 (NaN is 0)
  std::string_view target;
  std::string_view engine;
  int64_t ms = 0;
  bool pending = false;
};

// The line for `fields`, newline included. Strings are JSON strings as
// base/json writes them, so no text breaks the line or the object.
std::string statusLine(const StatusFields& fields);

// The final stage shown for a session's outcome message: "done", "copied",
// "idle" or "error".
std::string finalStage(const std::string& message);

}  // namespace voxlet
