/*
 * Runs an HTTP server on its own thread inside the test process, records the cloud requests it
 * gets and answers them from replies the test has set. A hook ahead of routing disguises multipart
 * bodies so that they arrive raw; handle() then restores the type, parses the body, records the
 * request and picks a queued reply before a standing one. The test's thread and the server's
 * threads meet in Impl, where one mutex guards the replies and the records. Construction points
 * VOXLET_API_BASE at the server, and destruction wakes delayed replies, stops the server and puts
 * the variable back.
 */
#include "testing/fake_cloud.h"

#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "testing/harness.h"

namespace voxlet::testing {

namespace {

bool endsWith(std::string_view s, std::string_view tail) {
  // The size check comes first because the subtraction would wrap around for a tail longer than
  // the string.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The server adds these to a request's headers itself; the client never sent
// them.
bool serverAdded(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Content-Type of multipart bodies is swapped before the server reads the
// body (so that it keeps the raw bytes) and restored from here.
constexpr const char* kOriginalType = "X-Fake-Cloud-Original-Content-Type";
constexpr const char* kRawType = "application/x-fake-cloud-raw";

// A parameter of a header value such as `name="file"` or `boundary=abc`.
std::string headerParam(std::string_view value, std::string_view param) {
  size_t pos = 0;
  // The search starts at the first ';', so the leading "form-data" is skipped. For filename in
  // `form-data; name="file"; filename="a.wav"` the first round compares "name", fails, and the
  // second returns a.wav. Names are compared whole, so "name" does not match "filename".
  while ((pos = value.find(';', pos)) != std::string_view::npos) {
    ++pos;
    while (pos < value.size() && value[pos] == ' ') ++pos;
    size_t eq = value.find('=', pos);
    if (eq == std::string_view::npos) break;
    if (equalFoldAscii(value.substr(pos, eq - pos), param)) {
      std::string_view rest = value.substr(eq + 1);
      if (!rest.empty() && rest[0] == '"') {
        size_t close = rest.find('"', 1);
        // Without a closing quote the rest of the value is taken.
        return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      }
      return std::string(rest.substr(0, rest.find(';')));
    }
  }
  return "";
}

// Parses a multipart/form-data body strictly as a well-formed writer sends
// it: no preamble, CRLF line ends, a closing delimiter and nothing after its
// CRLF. Returns an error text, or "" when well formed.
std::string parseMultipart(const std::string& body, const std::string& boundary, std::vector<RecordedPart>& parts) {
  if (boundary.empty()) return "no boundary";
  const std::string delim = "--" + boundary;
  if (body.compare(0, delim.size(), delim) != 0) return "body does not start with the boundary";
  size_t pos = delim.size();
  // Each pass starts with pos just behind a delimiter and reads one part or the closing "--", so
  // 1000 passes leave room for 999 parts. pos stays within the body, as compare() throws on a
  // start beyond its end.
  for (int guard = 0; guard < 1000; ++guard) {
    if (body.compare(pos, 2, "--") == 0) {
      pos += 2;
      // The CRLF after the closing delimiter may be missing, but nothing else may follow.
      if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
      return pos == body.size() ? "" : "data after the closing boundary";
    }
    if (body.compare(pos, 2, "\r\n") != 0) return "boundary not followed by CRLF";
    pos += 2;
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) return "part without a header end";
    RecordedPart part;
    std::string_view head(body.data() + pos, headEnd - pos);
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return "part header without a colon";
      std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      part.headers.emplace_back(name, std::string(value));
      if (equalFoldAscii(name, "Content-Disposition")) {
        part.name = headerParam(value, "name");
        part.filename = headerParam(value, "filename");
      } else if (equalFoldAscii(name, "Content-Type")) {
        part.contentType = std::string(value);
      }
      // The last header line has no CRLF inside `head`, since that belongs to the blank line found
      // above. Leave before npos + 2 wraps around to a small number.
      if (eol == std::string_view::npos) break;
      head.remove_prefix(eol + 2);
    }
    size_t content = headEnd + 4;
    // The CRLF in front of a delimiter belongs to the delimiter, so "abc\r\n--B" yields the body
    // "abc". An empty part body is found too, as the search starts right at `content`.
    size_t next = body.find("\r\n" + delim, content);
    if (next == std::string::npos) return "part without an end";
    part.body = body.substr(content, next - content);
    parts.push_back(std::move(part));
    // Skips the CRLF and the delimiter: with boundary "abc" that is 2 + 5 bytes.
    pos = next + 2 + delim.size();
  }
  return "too many parts";
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (equalFoldAscii(k, name)) return v;
  return "";
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  for (const auto& h : headers)
    if (equalFoldAscii(h.first, name)) return true;
  return false;
}

// The pointer leads into `parts`, so it holds only while this request lives and its parts are
// unchanged.
const RecordedPart* RecordedRequest::part(const std::string& name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

std::vector<std::string> RecordedRequest::partNames() const {
  std::vector<std::string> names;
  for (const auto& p : parts) names.push_back(p.name);
  return names;
}

Reply Reply::transcript(const std::string& text) {
  // Built as JSON rather than by joining strings, so that quotes or newlines in the text are
  // escaped.
  Json body = Json::object();
  body["text"] = text;
  return Reply{200, dumpJson(body)};
}

Reply Reply::chat(const std::string& content, const std::string& finish) {
  Json message = Json::object();
  message["content"] = content;
  Json choice = Json::object();
  choice["message"] = message;
  choice["finish_reason"] = finish;
  Json body = Json::object();
  body["choices"] = Json::array({choice});
  return Reply{200, dumpJson(body)};
}

Reply Reply::error(int status) {
  return Reply{status, "{\"error\":{\"message\":\"fake cloud error " + std::to_string(status) + "\"}}"};
}

Reply Reply::raw(std::string body, int status) { return Reply{status, std::move(body)}; }

struct FakeCloud::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Tells a variable that was unset from one that was set to an empty value, so that the
  // destructor can restore either.
  bool hadBase = false;
  std::string oldBase;

  mutable std::mutex mu;
  std::condition_variable stopCv;
  bool stopping = false;                              // guarded by mu
  std::map<std::string, Reply> standing;              // guarded by mu
  std::map<std::string, std::deque<Reply>> queued;    // guarded by mu
  std::vector<RecordedRequest> requests;              // guarded by mu
  // Requests on one kept-alive connection share address and port, so the size of the set counts
  // connections, not requests.
  std::set<std::pair<std::string, int>> peers;        // guarded by mu
  ControlHandler control;                             // set before use, then only read

  void handle(const httplib::Request& req, httplib::Response& res);
};

void FakeCloud::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  // Decided before anything is recorded, so control requests stay out of requests() and
  // connections(). Without a handler these paths are treated like any other.
  if (control && req.path.rfind("/_fake/", 0) == 0) {
    ControlRequest creq{req.path, {}, req.body};
    // emplace keeps the first value when a parameter is repeated.
    for (const auto& [name, value] : req.params) creq.params.emplace(name, value);
    std::string reply;
    std::string type = "application/json";
    // Called without holding mu, because the handler may call answer(), queue() or requests(),
    // which lock it themselves; the mutex is not recursive.
    bool ok = control(creq, reply, type);
    res.status = ok ? 200 : 400;
    res.set_content(ok ? reply : "bad control request", ok ? type.c_str() : "text/plain");
    return;
  }
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  std::string originalType;
  // A pass of its own, because the original type must be known before Content-Type is copied
  // below.
  for (const auto& [name, value] : req.headers) {
    if (name == kOriginalType) originalType = value;
  }
  for (const auto& [name, value] : req.headers) {
    if (serverAdded(name) || name == kOriginalType) continue;
    bool swapped = equalFoldAscii(name, "Content-Type") && !originalType.empty();
    rec.headers.emplace_back(name, swapped ? originalType : value);
  }
  rec.body = req.body;
  std::string type = rec.header("Content-Type");
  if (type.rfind("multipart/form-data", 0) == 0) {
    rec.boundary = headerParam(type, "boundary");
    rec.multipartError = parseMultipart(rec.body, rec.boundary, rec.parts);
  } else if (type.rfind("application/json", 0) == 0) {
    // A body that does not parse leaves `json` null; the request is still recorded and answered.
    Result<Json> parsed = parseJson(rec.body);
    if (parsed.ok()) rec.json = std::move(parsed.value);
  }

  Reply reply;
  {
    // Recording and choosing the reply happen under one lock, so two requests at once cannot take
    // the same queued reply. The lock ends before the delay, so a slow answer does not hold up
    // others.
    std::lock_guard<std::mutex> lock(mu);
    peers.emplace(req.remote_addr, req.remote_port);
    requests.push_back(rec);
    if (req.method == "HEAD" || req.method == "GET") {
      reply = req.path == "/" ? Reply{200, ""} : Reply::error(404);
      reply.contentType = "text/plain";
    } else {
      // Stands when no endpoint matches the end of the path.
      reply = Reply::error(404);
      bool fromQueue = false;
      for (auto& [endpoint, q] : queued) {
        // A drained queue is passed over, which lets the standing reply take over. With one queued
        // 429 and a standing 200, three requests get 429, 200, 200.
        if (endsWith(req.path, endpoint) && !q.empty()) {
          reply = std::move(q.front());
          q.pop_front();
          fromQueue = true;
          break;
        }
      }
      for (const auto& [endpoint, r] : standing) {
        if (fromQueue) break;
        if (endsWith(req.path, endpoint)) {
          reply = r;
          break;
        }
      }
    }
  }
  if (reply.delay.count() > 0) {
    // Ends early when the fake cloud shuts down, so no test waits it out.
    std::unique_lock<std::mutex> lock(mu);
    // Waiting releases mu. The predicate guards against spurious wake-ups and returns at once when
    // the shutdown has already begun. The reply is sent either way.
    stopCv.wait_for(lock, reply.delay, [this] { return stopping; });
  }
  res.status = reply.status;
  res.set_content(reply.body, reply.contentType.c_str());
}

FakeCloud::FakeCloud() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.standing["audio/transcriptions"] = Reply::transcript("hello world");
  m.standing["chat/completions"] = Reply::error(500);

  // Keep the raw multipart body: the server would otherwise parse it and
  // drop the bytes.
  m.server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The hook gets a const request, yet the type must change in place before the server reads the
    // body.
    auto& mutableReq = const_cast<httplib::Request&>(req);
    for (auto& [name, value] : mutableReq.headers) {
      if (equalFoldAscii(name, "Content-Type") && value.rfind("multipart/form-data", 0) == 0) {
        // Copied first, as `value` refers to the header that the next line overwrites.
        std::string original = value;
        value = kRawType;
        mutableReq.headers.emplace(kOriginalType, original);
        break;
      }
    }
    // Lets the server go on to read the body and route the request as usual.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [&m](const httplib::Request& req, httplib::Response& res) { m.handle(req, res); };
  m.server.Post(".*", handler);
  // The server routes HEAD through the GET handlers too, so this covers both.
  m.server.Get(".*", handler);
  // Stopping the server waits for idle connections that a client still
  // holds, up to this time-out; long enough for a test's next request.
  m.server.set_keep_alive_timeout(2);
  // A low limit would close connections between requests and upset checks of connection reuse.
  m.server.set_keep_alive_max_count(1000);
  // Headers and body go out as separate writes; without this the second
  // waits for the client's delayed acknowledgement (about 40 ms).
  m.server.set_tcp_nodelay(true);

  // Bound before the thread starts, so the port is known here and base() can use it.
  m.port = m.server.bind_to_any_port("127.0.0.1");
  if (m.port <= 0) throw std::runtime_error("fake cloud: cannot bind 127.0.0.1");
  m.thread = std::thread([&m] { m.server.listen_after_bind(); });
  // stop() does nothing to a server that has not begun to listen, which
  // would leave the thread in accept() for good.
  if (!eventually([&m] { return m.server.is_running(); })) {
    // The thread may still use the state: leave it alive rather than free.
    m.server.stop();
    m.thread.detach();
    (void)impl_.release();
    throw std::runtime_error("fake cloud: server did not start");
  }

  const char* old = std::getenv("VOXLET_API_BASE");
  m.hadBase = old != nullptr;
  // Copied before setenv below, which may invalidate the pointer that getenv returned.
  if (old) m.oldBase = old;
  ::setenv("VOXLET_API_BASE", base().c_str(), 1);
}

FakeCloud::~FakeCloud() {
  {
    // Set under mu so that a handler about to wait cannot miss the notification. It also precedes
    // stop() and join(), which would otherwise last as long as the longest delay.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->hadBase)
    ::setenv("VOXLET_API_BASE", impl_->oldBase.c_str(), 1);
  else
    ::unsetenv("VOXLET_API_BASE");
}

int FakeCloud::port() const { return impl_->port; }

std::string FakeCloud::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/openai/v1/"; }

void FakeCloud::answer(const std::string& endpoint, Reply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->standing[endpoint] = std::move(reply);
}

void FakeCloud::queue(const std::string& endpoint, Reply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->queued[endpoint].push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeCloud::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A copy made under the lock, so the caller can read it while the server records more.
  return impl_->requests;
}

std::vector<RecordedRequest> FakeCloud::requests(const std::string& endpoint) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests)
    if (endsWith(r.path, endpoint)) out.push_back(r);
  return out;
}

size_t FakeCloud::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->peers.size();
}

void FakeCloud::control(ControlHandler handler) { impl_->control = std::move(handler); }

void FakeCloud::clear() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Queued and standing replies stay. A connection still open is counted again at its next
  // request, since handle() enters its address and port every time.
  impl_->requests.clear();
  impl_->peers.clear();
}

Result<std::string> decodeFlac(const std::string& flac) {
  // Raw output with fixed byte order and sign has no header, which makes it comparable with the
  // data of a WAV file. Both the output and the error are handed on, so check the error first.
  ProcessResult res = runProcess(Context::withTimeout(Context::background(), std::chrono::seconds(20)),
                                 ProcessSpec({"flac", "-d", "-s", "--force-raw-format", "--endian=little",
                                              "--sign=signed", "-c", "-"}),
                                 flac);
  return {res.output, res.err};
}

Result<std::string> uploadedPcm(const RecordedPart& file) {
  if (file.body.compare(0, 4, "fLaC") == 0) return decodeFlac(file.body);
  // The size check keeps the comparison at offset 8 and substr(44) in range; a file of exactly 44
  // bytes gives empty samples. The samples must start right at byte 44, since chunks are not
  // walked.
  if (file.body.size() >= 44 && file.body.compare(0, 4, "RIFF") == 0 && file.body.compare(8, 4, "WAVE") == 0)
    return {file.body.substr(44), Error()};
  return {"", Error::make("neither FLAC nor WAV: " + file.filename)};
}

}  // namespace voxlet::testing
