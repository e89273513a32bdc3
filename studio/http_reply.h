// The responses of the Studio's server: the status line and the headers
// every response carries, the fixed answer to a request it cannot read, and
// the handler's reply made into head and content (a static file whole, or
// the one byte range asked for). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "studio/http_head.h"
#include "studio/studio.h"

namespace voxlet {

// A response head: the status line, the security headers, Content-Type
// (when given), Content-Length, `extra` (whole header lines, each ending in
// CRLF), "Connection: close" when `close`, and the blank line.
std::string replyHead(int status, std::string_view contentType, size_t length, bool close,
                      std::string_view extra = {});

// The whole 400 response to a request head that cannot be read; it closes
// the connection.
std::string badRequestReply();

// One byte range of a static file of `size` bytes, when the Range header
// value asks for exactly one that it holds: "bytes=A-B", "bytes=A-" or
// "bytes=-N" (an end past the file is cut to it). False for anything else,
// several ranges among them: the file is then served whole.
bool singleRange(std::string_view header, size_t size, size_t& from, size_t& to);

// A reply as it is written: the head, then the content.
struct Response {
  std::string head;
  std::string_view content;  // into the reply, an embedded file or static text
};

// The response to request `h` for the handler's `reply`. `failed`: the
// handler threw, and the answer is 400 "Bad request". Status 0: the static
// file `reply.file`, whole (200) or the one range `range` (the request's
// Range header) asks for (206, GET only). A HEAD response has the length of
// its content but none of it. `close` adds "Connection: close".
Response response(const RequestHead& h, const StudioReply& reply, bool failed, std::string_view range,
                  bool close);

}  // namespace voxlet
