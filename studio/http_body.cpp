/*
 * Reads one request body from a socket into a string, framed either by a known length or by
 * chunks. Bytes already in buf_ are used before the socket is asked, and whatever follows the body
 * stays in buf_. read() drives it: readLine() and take() consume buf_ and call fill() when it runs
 * short. Errors travel up as values, and done_ is set only when the body has been read to its end.
 */
#include "studio/http_body.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/fd.h"

namespace voxlet {

namespace {

using Steady = std::chrono::steady_clock;

// A chunk-size line or a trailer line longer than this is malformed.
constexpr size_t kMaxChunkLine = 1024;
constexpr size_t kReadPiece = 64 * 1024;

// Waits until `fd` is readable or `deadline` passes; false on time-out.
bool readable(int fd, Steady::time_point deadline) {
  // The time left is worked out again after an interrupted poll, so signals cannot stretch the
  // wait.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

Result<std::string> BodyReader::read(size_t limit) {
  // One attempt only: started_ stays set after a failure too, so a second call fails even then.
  if (started_) return {"", Error::make("http: body already read")};
  started_ = true;
  const RequestHead& h = head_;
  if (h.framing == Framing::kLength && h.length > limit) return {"", Error::make("http: request body too large")};
  // Body bytes already in buf_ show that the client did not wait for the go-ahead, so none is
  // sent.
  if (h.expectContinue && buf_.empty()) {
    if (Error e = writeWithin(sock_, "HTTP/1.1 100 Continue\r\n\r\n", Steady::now() + readLimit_))
      return {"", e};
  }
  std::string body;
  if (h.framing == Framing::kLength) {
    // Its whole size at once: growing by doubling would hold up to twice it.
    body.reserve(static_cast<size_t>(h.length));
    if (Error e = take(static_cast<size_t>(h.length), body)) return {"", e};
    done_ = true;
    return {std::move(body), Error()};
  }
  for (;;) {
    std::string line;
    if (Error e = readLine(line)) return {"", e};
    std::string_view size = line;
    // Chunk extensions are ignored: "1a;x=1" leaves "1a", which is 1 * 16 + 10 = 26 bytes.
    size = size.substr(0, size.find(';'));
    while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.remove_suffix(1);
    // Eight hex digits keep n below 2^32, so the sum below cannot overflow.
    if (size.empty() || size.size() > 8) return {"", malformed()};
    uint64_t n = 0;
    for (char c : size) {
      int v = hexValue(c);
      if (v < 0) return {"", malformed()};
      n = n * 16 + static_cast<uint64_t>(v);
    }
    if (n == 0) break;
    // Checked before the chunk is read, so body never grows past limit; reaching it exactly is
    // allowed.
    if (body.size() + n > limit) return {"", Error::make("http: request body too large")};
    if (Error e = take(static_cast<size_t>(n), body)) return {"", e};
    // Chunk data must be followed directly by a line end; data longer than its stated size fails
    // here.
    if (Error e = readLine(line)) return {"", e};
    if (!line.empty()) return {"", malformed()};
  }
  // Trailer lines, up to the blank line.
  size_t trailers = 0;
  for (;;) {
    std::string line;
    if (Error e = readLine(line)) return {"", e};
    if (line.empty()) break;
    trailers += line.size();
    if (trailers > 32 * 1024) return {"", malformed()};
  }
  done_ = true;
  return {std::move(body), Error()};
}

bool BodyReader::consumed() const {
  if (done_) return true;
  const RequestHead& h = head_;
  return h.framing == Framing::kNone || (h.framing == Framing::kLength && h.length == 0);
}

Error BodyReader::malformed() {
  broken_ = true;
  return Error::make("http: malformed chunked body");
}

Error BodyReader::fill() {
  if (!readable(sock_, Steady::now() + readLimit_)) {
    broken_ = true;
    return Error::make("http: body read timed out");
  }
  char piece[kReadPiece];
  ssize_t n = ::recv(sock_, piece, sizeof piece, 0);
  // Success with nothing added: callers loop, look at buf_ again and come back.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Error();
  if (n <= 0) {
    broken_ = true;
    return Error::make("http: connection closed during the body");
  }
  buf_.append(piece, static_cast<size_t>(n));
  return Error();
}

Error BodyReader::take(size_t n, std::string& out) {
  while (n > 0) {
    if (buf_.empty()) {
      if (Error e = fill()) return e;
      continue;
    }
    // With n = 5 and 8 bytes buffered, 5 move to out and 3 stay for the next reader.
    size_t k = std::min(n, buf_.size());
    out.append(buf_, 0, k);
    buf_.erase(0, k);
    n -= k;
  }
  return Error();
}

Error BodyReader::readLine(std::string& line) {
  for (;;) {
    size_t eol = buf_.find('\n');
    if (eol != std::string::npos) {
      if (eol > kMaxChunkLine) return malformed();
      line.assign(buf_, 0, eol);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      buf_.erase(0, eol + 1);
      return Error();
    }
    // No line end yet and already too long: stop here rather than buffer without bound.
    if (buf_.size() > kMaxChunkLine) return malformed();
    if (Error e = fill()) return e;
  }
}

}  // namespace voxlet
