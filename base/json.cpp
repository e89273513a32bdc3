/*
 * Parses JSON in three steps: a bracket scan bounds the nesting, invalid UTF-8 is replaced, and
 * the nlohmann parser runs with its exceptions turned into errors. Members are then looked up by
 * findMember(), on which the readMember() overloads rest, and dumpJson() writes values back as
 * text.
 */
#include "base/json.h"

#include <sstream>

#include "base/text.h"
#include "base/unicode.h"

namespace voxlet {

namespace {

// Arrays and objects nested deeper than this are refused before parsing: the
// parser recurses once per level, and every document this program reads is
// a few levels deep.
constexpr int kMaxJsonDepth = 64;

// False when the first value of `body` nests deeper than kMaxJsonDepth. Only
// brackets outside strings count; the scan stops where the first value ends.
bool shallowEnough(std::string_view body) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : body) {
    if (inString) {
      // The character after a backslash is passed over, so an escaped quote doesn't end the
      // string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The 64th open bracket passes and the 65th is refused.
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      // Zero means the first value has closed; below zero is a stray closing bracket, left for the
      // parser to report.
      if (--depth <= 0) return true;
    }
  }
  return true;
}

Error tooDeep() { return Error::make("invalid json: nested too deeply"); }

}  // namespace

Result<Json> parseFirstJson(std::string_view body) {
  if (!shallowEnough(body)) return {Json(), tooDeep()};
  try {
    // Invalid UTF-8 inside strings reads as U+FFFD rather than failing.
    std::istringstream in{toValidUtf8(body)};
    // The stream operator stops after one value, which is why trailing text is not an error here.
    Json j;
    in >> j;
    return {std::move(j), Error()};
  } catch (const std::exception& e) {
    return {Json(), Error::make(std::string("invalid json: ") + e.what())};
  }
}

Result<Json> parseJson(std::string_view body) {
  if (!shallowEnough(body)) return {Json(), tooDeep()};
  try {
    // Kept in a variable because both iterators must come from the same string.
    std::string valid = toValidUtf8(body);
    return {Json::parse(valid.begin(), valid.end()), Error()};
  } catch (const std::exception& e) {
    return {Json(), Error::make(std::string("invalid json: ") + e.what())};
  }
}

namespace {

Error wrongType(std::string_view name, const char* want) {
  return Error::make("json: member \"" + std::string(name) + "\" is not " + want);
}

}  // namespace

const Json* findMember(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(name));
  if (exact != obj.end()) return &*exact;
  // The ordered object keeps its members in document order, so among several names differing by
  // case the first wins.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equalFoldAscii(it.key(), name)) return &it.value();
  return nullptr;
}

Error readMember(const Json& obj, std::string_view name, std::string& out) {
  const Json* m = findMember(obj, name);
  if (!m || m->is_null()) return Error();
  if (!m->is_string()) return wrongType(name, "a string");
  out = m->get<std::string>();
  return Error();
}

Error readMember(const Json& obj, std::string_view name, int64_t& out) {
  const Json* m = findMember(obj, name);
  if (!m || m->is_null()) return Error();
  if (!m->is_number_integer()) return wrongType(name, "an integer");
  out = m->get<int64_t>();
  return Error();
}

Error readMember(const Json& obj, std::string_view name, bool& out) {
  const Json* m = findMember(obj, name);
  if (!m || m->is_null()) return Error();
  if (!m->is_boolean()) return wrongType(name, "a boolean");
  out = m->get<bool>();
  return Error();
}

std::string dumpJson(const Json& value, bool escapeHtml) {
  // The false leaves non-ASCII characters as raw UTF-8, which the byte comparison below relies on.
  std::string s = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (!escapeHtml) return s;
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Outside strings JSON has none of these three characters, so replacing them in the whole text
    // changes no structure.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace voxlet
