// A request body as a worker of the Studio's server reads it, when the
// handler asks: first from the bytes already read past the head, then from
// the socket, each wait bounded by the read time-out. Content-Length and
// chunked bodies (with their trailers) are read strictly; "100 Continue" is
// sent first when the client waits for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"
#include "studio/http_head.h"

namespace voxlet {

// Reads the body of one request. `buf` (the connection's bytes read and not
// yet used) and `head` must outlive the reader; what follows the body stays
// in `buf`. One thread at a time.
class BodyReader {
 public:
  BodyReader(int sock, std::string& buf, const RequestHead& head, std::chrono::milliseconds readLimit)
      : sock_(sock), buf_(buf), head_(head), readLimit_(readLimit) {}

  // The whole body, once. Fails beyond `limit` bytes (before reading any of
  // a Content-Length body that is larger), on a malformed chunk, a silent
  // client or a closed connection, and when called a second time.
  Result<std::string> read(size_t limit);

  // The request's body has been read through (or it has none).
  bool consumed() const;
  // The connection can no longer be read as a sequence of requests.
  bool broken() const { return broken_; }

 private:
  Error malformed();
  // Reads more bytes into `buf_`.
  Error fill();
  // Moves `n` bytes of the body to `out`, reading as needed.
  Error take(size_t n, std::string& out);
  // One line of chunked framing, without its line end.
  Error readLine(std::string& line);

  const int sock_;
  std::string& buf_;
  const RequestHead& head_;
  const std::chrono::milliseconds readLimit_;
  bool started_ = false;
  bool done_ = false;
  bool broken_ = false;
};

}  // namespace voxlet
