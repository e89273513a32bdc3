// A fake of the cloud service on 127.0.0.1: speaks the transcription and
// chat-completions endpoints (and answers HEAD /), records every request and
// answers from a script. While it lives, VOXLET_API_BASE points at it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace voxlet::testing {

struct RecordedPart {
  std::string name;         // form field name
  std::string filename;     // empty for plain fields
  std::string contentType;  // as sent for the part, empty when none
  std::string body;
  // The part's header lines as sent, in order.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct RecordedRequest {
  std::string method;  // "POST", "HEAD"
  std::string path;    // e.g. "/openai/v1/audio/transcriptions"
  // Every header the client sent, names in the case sent. The server keeps
  // headers sorted by name without regard to case, so this is that order,
  // not the order on the wire.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 // raw body
  std::vector<RecordedPart> parts;  // multipart parts in order (multipart bodies only)
  std::string boundary;             // from the multipart Content-Type
  // Why the multipart body is not well formed (no preamble, CRLF line ends,
  // closing delimiter, nothing after it); empty when it is.
  std::string multipartError;
  Json json;                        // the body parsed (JSON bodies only; null otherwise)

  // The value of the first header named `name` (any case), or "".
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  // The first part named `name`, or null.
  const RecordedPart* part(const std::string& name) const;
  // The names of the parts in order.
  std::vector<std::string> partNames() const;
};

struct Reply {
  int status = 200;
  std::string body;  // sent as it is
  // Waited before answering; cut short when the fake cloud shuts down.
  std::chrono::milliseconds delay{0};
  std::string contentType = "application/json";

  // {"text": transcript}
  static Reply transcript(const std::string& text);
  // {"choices":[{"message":{"content": content},"finish_reason": finish}]}
  static Reply chat(const std::string& content, const std::string& finish = "stop");
  static Reply error(int status);
  // Exactly `body` (e.g. malformed or oversized) with `status`.
  static Reply raw(std::string body, int status = 200);
};

class FakeCloud {
 public:
  // Listens on 127.0.0.1 at a free port and sets VOXLET_API_BASE to
  // "http://127.0.0.1:PORT/openai/v1/" (restored on destruction). Standing
  // answers: transcript "hello world" and, for chat, status 500 until set.
  // HEAD or GET of "/" is answered 200 with no body; any other path 404.
  // Throws std::runtime_error when it cannot listen.
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  int port() const;
  std::string base() const;  // "http://127.0.0.1:PORT/openai/v1/"

  // The answer for every later request whose path ends with `endpoint`
  // ("audio/transcriptions" or "chat/completions").
  void answer(const std::string& endpoint, Reply reply);
  // One-shot answers, used in order before the standing one.
  void queue(const std::string& endpoint, Reply reply);

  std::vector<RecordedRequest> requests() const;
  // Requests whose path ends with `endpoint`.
  std::vector<RecordedRequest> requests(const std::string& endpoint) const;
  // Distinct client connections seen so far (by remote address and port),
  // for connection reuse checks.
  size_t connections() const;
  // Forgets the recorded requests and connections (answers stay).
  void clear();

  // Paths under "/_fake/" go to `handler` instead of the cloud's routes and
  // are not recorded. It gets the path, the query parameters and the body,
  // and returns true with `reply` (status 200, `contentType` preset to
  // "application/json") or false (status 400). Runs on the server's threads;
  // set it before the first such request.
  struct ControlRequest {
    std::string path;
    std::map<std::string, std::string> params;
    std::string body;
  };
  using ControlHandler = std::function<bool(const ControlRequest& req, std::string& reply, std::string& contentType)>;
  void control(ControlHandler handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The 16-bit samples of an uploaded clip: a FLAC file decoded by the real
// `flac`, or the data of a WAV file after its 44-byte header. Fails on
// anything else, or when flac fails.
Result<std::string> uploadedPcm(const RecordedPart& file);
// FLAC bytes decoded by the real `flac` into raw little-endian samples.
Result<std::string> decodeFlac(const std::string& flac);

}  // namespace voxlet::testing
