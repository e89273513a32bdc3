/*
 * Builds each status line by hand, so member order and number format stay fixed, and maps a
 * session's outcome message to its last stage.
 */
#include "overlay/status_line.h"

#include <cstdio>

#include "base/json.h"

namespace voxlet {

namespace {

void appendString(std::string& out, std::string_view s) { out += dumpJson(Json(s)); }

}  // namespace

std::string statusLine(const StatusFields& f) {
  // NaN and values out of range would not print as a level from 0 to 1.
  double level = f.level;
  // Negated because NaN > 0 is false: NaN goes to 0 with the negatives, where level <= 0 would let
  // it through.
  if (!(level > 0)) level = 0;
  if (level > 1) level = 1;
  char levelText[16];
  std::snprintf(levelText, sizeof levelText, "%.3f", level);
  std::string out = "{\"stage\":";
  appendString(out, f.stage);
  out += ",\"level\":";
  out += levelText;
  out += ",\"target\":";
  appendString(out, f.target);
  out += ",\"engine\":";
  appendString(out, f.engine);
  out += ",\"ms\":";
  out += std::to_string(f.ms);
  out += ",\"pending\":";
  out += f.pending ? "true" : "false";
  out += "}\n";
  return out;
}

std::string finalStage(const std::string& message) {
  // Matching is exact, so "typed" or an empty message falls through to "error".
  if (message == "Typed" || message == "Typed with basic cleanup") return "done";
  if (message == "Copied to clipboard") return "copied";
  if (message == "Captured" || message == "Cancelled") return "idle";
  return "error";
}

}  // namespace voxlet
