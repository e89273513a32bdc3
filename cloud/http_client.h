// The HTTP client behind every cloud request, in two kinds: libcurl in this
// process (the Studio, the doctor, tests), or a network helper process that
// runs that same client for the daemon, so that the long-lived daemon never
// loads libcurl and its thirty-odd libraries, and gives them all back when
// the helper ends (see cloud/network.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace voxlet {

inline constexpr size_t kBodyLimit = 1048576;  // 1 MiB of a 200 reply is read

class HttpClient {
 public:
  struct Request {
    // The API base as the environment gives it, ending in '/'. The client
    // checks it (see apiBase() in cloud/api_base.h) and sends nothing to
    // a refused one.
    std::string base;
    std::string path;   // appended to the base
    bool root = false;  // to the base's root (scheme://host[:port]/) instead
    bool head = false;  // HEAD rather than a POST of `body`
    std::vector<std::string> headers;
    std::string_view body;
    // Runs once, on the sending thread, when the body's first bytes are out.
    const std::function<void()>* onSending = nullptr;
    // A socket that nothing more is sent on: once it reads anything, its end
    // included, the request ends as a cancelled context would end it (the
    // network helper's request socket, which the daemon closes to cancel).
    int endsWhenReadable = -1;
  };

  struct Response {
    long status = 0;
    std::string body;        // at most kBodyLimit + 1 bytes
    bool overLimit = false;  // the body went on past kBodyLimit
  };

  virtual ~HttpClient() = default;

  // One request under the client's time-out and the context. A status other
  // than 200 stops the transfer as soon as the headers are in; a body is kept
  // up to kBodyLimit + 1 bytes and the transfer stopped there. Any thread,
  // concurrently.
  virtual Result<Response> send(const Ctx& ctx, const Request& req) = 0;

  // Keeps what the client has ready for the next request (the helper process
  // and its open connections) while the returned value lives, on top of its
  // usual idle time; nothing for a client that keeps nothing apart.
  virtual std::shared_ptr<void> hold() { return nullptr; }
};

// libcurl in this process. Its idle connections are kept for reuse: a few
// handles, each holding its connections, of which a request takes the one
// used last, so sequential requests (warm-up, then upload) share a connection.
// Every request is bounded by `overallTimeout` (zero: only by the context).
// Sends no headers beyond those asked for and what HTTP requires (no
// User-Agent, Accept or Expect); follows no redirects.
std::shared_ptr<HttpClient> newCurlClient(std::chrono::milliseconds overallTimeout);

// The status code of an HTTP status line ("HTTP/1.1 200 OK\r\n"): exactly
// three digits after the first space, 100 to 999; 0 when the line is no
// status line or the code is malformed or out of range.
int httpStatus(std::string_view statusLine);

}  // namespace voxlet
