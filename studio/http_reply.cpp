/*
 * Turns the handler's reply into what is sent: response settles the status, content and range, and
 * replyHead renders the head around the resulting length. The content stays a view, so a large
 * file is not copied here, but the StudioReply must outlive the Response.
 */
#include "studio/http_reply.h"

#include <cstdint>

namespace voxlet {

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kBadRequest = "Bad request\n";

// A status not listed goes out with the phrase "Status"; clients act on the number.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 409: return "Conflict";
    default: return "Status";
  }
}

}  // namespace

std::string replyHead(int status, std::string_view contentType, size_t length, bool close, std::string_view extra) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : studioSecurityHeaders()) h += k + ": " + v + "\r\n";
  if (!contentType.empty()) h += "Content-Type: " + std::string(contentType) + "\r\n";
  h += "Content-Length: " + std::to_string(length) + "\r\n";
  h += extra;
  if (close) h += "Connection: close\r\n";
  h += "\r\n";
  return h;
}

// Closes because, with the head unread, nothing tells where the next request would begin.
std::string badRequestReply() {
  return replyHead(400, kPlainText, kBadRequest.size(), true) + std::string(kBadRequest);
}

// Both ends are inclusive and set only on true. With size 1000, "bytes=200-" gives 200 to 999,
// "bytes=-300" gives 700 to 999, and "bytes=900-2000" gives 900 to 999. An empty file is refused
// first, as size - 1 would wrap.
bool singleRange(std::string_view header, size_t size, size_t& from, size_t& to) {
  if (header.substr(0, 6) != "bytes=" || size == 0) return false;
  header.remove_prefix(6);
  size_t dash = header.find('-');
  if (dash == std::string_view::npos || header.find(',') != std::string_view::npos) return false;
  uint64_t a = 0, b = 0;
  std::string_view first = header.substr(0, dash), last = header.substr(dash + 1);
  if (first.empty()) {
    if (!parseLength(last, b) || b == 0) return false;
    from = b >= size ? 0 : size - b;
    to = size - 1;
    return true;
  }
  if (!parseLength(first, a) || a >= size) return false;
  if (last.empty()) b = size - 1;
  else if (!parseLength(last, b) || b < a) return false;
  from = a;
  to = b >= size ? size - 1 : b;
  return true;
}

Response response(const RequestHead& h, const StudioReply& reply, bool failed, std::string_view range,
                  bool close) {
  std::string extra;
  std::string_view content, contentType = reply.contentType;
  int status = reply.status;
  if (failed) {
    status = 400;
    contentType = kPlainText;
    content = kBadRequest;
  } else if (status == 0) {
    // A static file: whole, or the one range asked for.
    content = reply.file;
    status = 200;
    extra = "Accept-Ranges: bytes\r\n";
    size_t from, to;
    if (h.method == "GET" && singleRange(range, content.size(), from, to)) {
      extra += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
               std::to_string(content.size()) + "\r\n";
      // `to` is inclusive, hence the + 1: 200 to 999 is 800 bytes.
      content = content.substr(from, to - from + 1);
      status = 206;
    }
  } else {
    content = reply.file.empty() ? std::string_view(reply.body) : reply.file;
  }
  Response r{replyHead(status, contentType, content.size(), close, extra), content};
  // Cleared only after the head has taken the length, so HEAD still reports the content's size.
  if (h.method == "HEAD") r.content = {};
  return r;
}

}  // namespace voxlet
