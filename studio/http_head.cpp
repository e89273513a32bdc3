/*
 * Finds where a request head ends in the connection's bytes, then reads it strictly into a
 * RequestHead. requestHeadEnd comes first, since it erases leading blank lines and so shifts the
 * buffer; the text up to its result goes to parseRequestHead, which reads the request line, then
 * the headers, and settles the body's framing last. Fields are filled along the way over their
 * defaults, so the caller passes a fresh RequestHead and drops it on false.
 */
#include "studio/http_head.h"

#include <cstring>

#include "base/text.h"

namespace voxlet {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Signs, spaces and lists such as "5, 5" are refused, as is empty text. On false, `out` may hold
// the digits read so far: "12x" leaves 12.
bool parseLength(std::string_view text, uint64_t& out) {
  if (text.empty() || text.size() > 15) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

namespace {

bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Percent-decodes `in`; with `plusIsSpace`, '+' is a space (query text).
// False on a broken escape.
bool percentDecode(std::string_view in, bool plusIsSpace, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be there: for "%41" at i = 0 the test is 2 >= 3, and the result is 4 * 16
      // + 1 = 65, 'A'; for "%4" it is 2 >= 2, a broken escape.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += plusIsSpace && c == '+' ? ' ' : c;
    }
  }
  return true;
}

}  // namespace

bool parseRequestHead(std::string_view text, RequestHead& h) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the blank line that ends the head
    lines.push_back(line);
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  if (lines.empty()) return false;

  // The request line: METHOD SP TARGET SP HTTP/1.x
  std::string_view rl = lines[0];
  size_t sp1 = rl.find(' ');
  if (sp1 == std::string_view::npos) return false;
  size_t sp2 = rl.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || rl.find(' ', sp2 + 1) != std::string_view::npos) return false;
  std::string_view method = rl.substr(0, sp1), target = rl.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = rl.substr(sp2 + 1);
  if (method.empty()) return false;
  for (char c : method)
    if (!tokenChar(c)) return false;
  // A 1.0 client's connection is not kept after the reply; no header turns keepAlive back on.
  if (version == "HTTP/1.0") h.keepAlive = false;
  else if (version != "HTTP/1.1") return false;
  if (target.empty() || target[0] != '/') return false;
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  h.method = std::string(method);
  // Split before decoding, so an escaped "%3F" stays in the path instead of starting the query.
  size_t q = target.find('?');
  if (!percentDecode(target.substr(0, q), false, h.path)) return false;
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    size_t fragment = query.find('#');
    if (fragment != std::string_view::npos) query = query.substr(0, fragment);
    // For example, "a=1&a=2&b" stores a as "1", drops the second a, and stores b with an empty
    // value.
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      std::string k, v;
      if (!percentDecode(pair.substr(0, eq), true, k)) return false;
      if (eq != std::string_view::npos && !percentDecode(pair.substr(eq + 1), true, v)) return false;
      h.query.emplace(std::move(k), std::move(v));  // the first value wins
    }
  }

  // Header lines. Folded lines, white space before the colon and control
  // characters in a value are refused.
  bool sawLength = false, sawChunked = false, sawTransferEncoding = false, sawHost = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    // A folded line is caught here when it has no colon, and otherwise by the token test, as its
    // name begins with a blank.
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!tokenChar(c)) return false;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // The cast keeps bytes from 0x80 up, which are negative where char is signed, from being taken
    // for control characters.
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;

    if (equalFoldAscii(name, "Content-Length")) {
      uint64_t n;
      if (!parseLength(value, n)) return false;
      // A repeated Content-Length passes only when it gives the same number.
      if (sawLength && n != h.length) return false;
      sawLength = true;
      h.length = n;
    } else if (equalFoldAscii(name, "Transfer-Encoding")) {
      // Only a single "chunked" is understood; anything else (another coding,
      // a list, a second header) would need a reading this server does not do.
      if (sawTransferEncoding || !equalFoldAscii(value, "chunked")) return false;
      sawTransferEncoding = sawChunked = true;
    } else if (equalFoldAscii(name, "Host")) {
      if (sawHost) return false;
      sawHost = true;
    } else if (equalFoldAscii(name, "Connection")) {
      std::string_view rest = value;
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view option = trimSpace(rest.substr(0, comma));
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        if (equalFoldAscii(option, "close")) h.keepAlive = false;
      }
    } else if (equalFoldAscii(name, "Expect")) {
      if (!equalFoldAscii(value, "100-continue")) return false;
      h.expectContinue = true;
    }
    h.headers.emplace_back(std::string(name), std::string(value));
  }
  // The two could put the end of the body in different places, and the bytes after that end are
  // read as the next request.
  if (sawLength && sawChunked) return false;
  h.framing = sawChunked ? Framing::kChunked : sawLength ? Framing::kLength : Framing::kNone;
  return true;
}

size_t requestHeadEnd(std::string& buf) {
  size_t lead = 0;
  while (lead < buf.size() && (buf[lead] == '\r' || buf[lead] == '\n')) ++lead;
  if (lead > 0) buf.erase(0, lead);
  size_t crlf = buf.find("\r\n\r\n"), lf = buf.find("\n\n");
  size_t end = std::string::npos;
  if (crlf != std::string::npos) end = crlf + 4;
  // npos is the largest size_t, so this also holds when no CRLF pair was found. The earlier end
  // wins, as a later blank line may belong to the body. "GET / HTTP/1.1" with two bare LFs ends at
  // 14 + 2 = 16.
  if (lf != std::string::npos && lf + 2 < end) end = lf + 2;
  return end;
}

}  // namespace voxlet
