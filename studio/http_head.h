// The head of an HTTP/1.1 request as the Studio's server reads it: where a
// head ends in the bytes read so far, and the strict reading of the request
// line and the header lines, with the body's framing decided from them.
// Pure functions of their input; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voxlet {

// How the request's body is delimited.
enum class Framing { kNone, kLength, kChunked };

struct RequestHead {
  std::string method;
  std::string path;  // decoded
  std::map<std::string, std::string> query;  // first value of each parameter
  std::vector<std::pair<std::string, std::string>> headers;
  Framing framing = Framing::kNone;
  uint64_t length = 0;  // kLength: the Content-Length
  bool keepAlive = true;
  bool expectContinue = false;
};

// Where the head ends in `buf` (the index just past its blank line), or npos
// while it is incomplete. Blank lines before the request line are erased
// from `buf` first.
size_t requestHeadEnd(std::string& buf);

// Reads one request head (the request line and the header lines; the blank
// line that ends it may follow). False when anything in it is malformed or
// its framing is ambiguous: folded lines, white space before a colon,
// control characters in a value, a broken escape in the target, a second
// Host, Content-Length beside chunked, or a coding other than one "chunked".
bool parseRequestHead(std::string_view text, RequestHead& h);

// A decimal length: digits only, at most 15 of them (far past any body this
// server takes, far short of overflow).
bool parseLength(std::string_view text, uint64_t& out);

// The value of one hexadecimal digit, or -1.
int hexValue(char c);

}  // namespace voxlet
