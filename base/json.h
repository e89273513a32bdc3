// JSON reading and writing on nlohmann::json. Reading matches member names
// case-insensitively (an exact match wins), takes only the first value of a
// body, and reports a member of the wrong type as an error. Nothing here
// throws.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace voxlet {

using Json = nlohmann::ordered_json;

// Parses the first JSON value of `body`; whatever follows it is ignored.
Result<Json> parseFirstJson(std::string_view body);
// Parses `body` as exactly one JSON value (white space around it allowed).
Result<Json> parseJson(std::string_view body);

// The member called `name`, matched exactly first and then without regard to
// ASCII case; null when `obj` is not an object or has no such member.
const Json* findMember(const Json& obj, std::string_view name);

// Reads member `name` into `out`. An absent or null member leaves `out`
// alone; a member of another type is an error.
Error readMember(const Json& obj, std::string_view name, std::string& out);
Error readMember(const Json& obj, std::string_view name, int64_t& out);
Error readMember(const Json& obj, std::string_view name, bool& out);

// Compact encoding; invalid UTF-8 in strings becomes U+FFFD. With
// `escapeHtml`, '<', '>' and '&' are written as \u003c, \u003e, \u0026 and
// U+2028, U+2029 as \u2028, \u2029.
std::string dumpJson(const Json& value, bool escapeHtml = false);

}  // namespace voxlet
