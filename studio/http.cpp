#include "studio/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/text.h"

namespace voxlet {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::string_view kBadRequest = "Bad request";
// A chunk-size line or a trailer line longer than this is malformed.
constexpr size_t kMaxChunkLine = 1024;
constexpr size_t kReadPiece = 64 * 1024;

enum class Framing { kNone, kLength, kChunked };

struct Head {
  std::string method;
  std::string path;  // decoded
  std::map<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;
  Framing framing = Framing::kNone;
  uint64_t length = 0;
  bool keepAlive = true;
  bool expectContinue = false;
};

bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `in`; with `plusIsSpace`, '+' is a space (query text).
// False on a broken escape.
bool percentDecode(std::string_view in, bool plusIsSpace, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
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

// A decimal length: digits only, at most 15 of them (far past any body this
// server takes, far short of overflow).
bool parseLength(std::string_view text, uint64_t& out) {
  if (text.empty() || text.size() > 15) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// Reads one request head (the request line and the header lines, without
// the blank line that ends it). False when anything in it is malformed or
// its framing is ambiguous.
bool parseHead(std::string_view text, Head& h) {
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
  if (version == "HTTP/1.0") h.keepAlive = false;
  else if (version != "HTTP/1.1") return false;
  if (target.empty() || target[0] != '/') return false;
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  h.method = std::string(method);
  size_t q = target.find('?');
  if (!percentDecode(target.substr(0, q), false, h.path)) return false;
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    size_t fragment = query.find('#');
    if (fragment != std::string_view::npos) query = query.substr(0, fragment);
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
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!tokenChar(c)) return false;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;

    if (equalFoldAscii(name, "Content-Length")) {
      uint64_t n;
      if (!parseLength(value, n)) return false;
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
  if (sawLength && sawChunked) return false;
  h.framing = sawChunked ? Framing::kChunked : sawLength ? Framing::kLength : Framing::kNone;
  return true;
}

// Where the head ends in `buf` (the index just past its blank line), or npos.
// Blank lines before the request line are skipped first.
size_t headEnd(std::string& buf) {
  size_t lead = 0;
  while (lead < buf.size() && (buf[lead] == '\r' || buf[lead] == '\n')) ++lead;
  if (lead > 0) buf.erase(0, lead);
  size_t crlf = buf.find("\r\n\r\n"), lf = buf.find("\n\n");
  size_t end = std::string::npos;
  if (crlf != std::string::npos) end = crlf + 4;
  if (lf != std::string::npos && lf + 2 < end) end = lf + 2;
  return end;
}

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

// One byte range of a static file of `size` bytes, when the request asks for
// exactly one that it holds: "bytes=A-B", "bytes=A-" or "bytes=-N". Anything
// else (several ranges among them) is served whole.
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

std::string replyHead(int status, std::string_view contentType, size_t length, bool close,
                      std::string_view extra = {}) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : studioSecurityHeaders()) h += k + ": " + v + "\r\n";
  if (!contentType.empty()) h += "Content-Type: " + std::string(contentType) + "\r\n";
  h += "Content-Length: " + std::to_string(length) + "\r\n";
  h += extra;
  if (close) h += "Connection: close\r\n";
  h += "\r\n";
  return h;
}

std::string badRequestReply() {
  std::string body = std::string(kBadRequest) + "\n";
  return replyHead(400, "text/plain; charset=utf-8", body.size(), true) + body;
}

// Ends a request's context when its client goes away (the peer closes the
// connection), for as long as the request is being answered.
class PeerWatch {
 public:
  PeerWatch(int sock, Ctx ctx) : wake_(::eventfd(0, EFD_CLOEXEC)), ctx_(std::move(ctx)) {
    if (wake_ < 0) return;
    try {
      task_ = std::thread([this, sock] {
        pollfd fds[2] = {{sock, POLLRDHUP, 0}, {wake_, POLLIN, 0}};
        for (;;) {
          int r = ::poll(fds, 2, -1);
          if (r < 0 && errno == EINTR) continue;
          if (r > 0 && fds[0].revents != 0) ctx_->cancel();
          return;
        }
      });
    } catch (const std::system_error&) {
      // Without a watcher the request runs to its own deadlines.
    }
  }
  ~PeerWatch() {
    if (task_.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      task_.join();
    }
    if (wake_ >= 0) ::close(wake_);
    ctx_->cancel();
  }
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

 private:
  int wake_;
  Ctx ctx_;
  std::thread task_;
};

}  // namespace

struct HttpServer::Conn {
  explicit Conn(int sock) : fd(sock) {}
  Fd fd;
  std::string buf;  // read and not yet used
  Steady::time_point deadline;
  std::list<Conn*>::iterator waitPos;
  bool onWaiting = false;  // in waiting_ and in the epoll set
  std::list<Conn*>::iterator workPos;
  bool draining = false;  // throwing away whatever comes until the deadline
  Head head;
  // Set by the worker for the serving thread.
  enum class After { kKeep, kLinger, kClose } after = After::kKeep;
};

namespace {

// Waits until `fd` is readable or `deadline` passes; false on time-out.
bool readable(int fd, Steady::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// A body as the worker reads it, from the bytes already read and then the
// socket, each wait bounded by the read time-out.
class BodyReader {
 public:
  BodyReader(HttpServer::Conn& c, std::chrono::milliseconds readLimit) : c_(c), readLimit_(readLimit) {}

  Result<std::string> read(size_t limit) {
    if (started_) return {"", Error::make("http: body already read")};
    started_ = true;
    const Head& h = c_.head;
    if (h.framing == Framing::kLength && h.length > limit) return {"", Error::make("http: request body too large")};
    if (h.expectContinue && c_.buf.empty()) {
      if (Error e = writeWithin(c_.fd.get(), "HTTP/1.1 100 Continue\r\n\r\n", Steady::now() + readLimit_))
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
      size = size.substr(0, size.find(';'));
      while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.remove_suffix(1);
      if (size.empty() || size.size() > 8) return {"", malformed()};
      uint64_t n = 0;
      for (char c : size) {
        int v = hexValue(c);
        if (v < 0) return {"", malformed()};
        n = n * 16 + static_cast<uint64_t>(v);
      }
      if (n == 0) break;
      if (body.size() + n > limit) return {"", Error::make("http: request body too large")};
      if (Error e = take(static_cast<size_t>(n), body)) return {"", e};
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

  // The request's body has been read through (or it has none).
  bool consumed() const {
    if (done_) return true;
    const Head& h = c_.head;
    return h.framing == Framing::kNone || (h.framing == Framing::kLength && h.length == 0);
  }
  // The connection can no longer be read as a sequence of requests.
  bool broken() const { return broken_; }

 private:
  Error malformed() {
    broken_ = true;
    return Error::make("http: malformed chunked body");
  }

  // Reads more bytes into the connection's buffer.
  Error fill() {
    if (!readable(c_.fd.get(), Steady::now() + readLimit_)) {
      broken_ = true;
      return Error::make("http: body read timed out");
    }
    char piece[kReadPiece];
    ssize_t n = ::recv(c_.fd.get(), piece, sizeof piece, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Error();
    if (n <= 0) {
      broken_ = true;
      return Error::make("http: connection closed during the body");
    }
    c_.buf.append(piece, static_cast<size_t>(n));
    return Error();
  }

  Error take(size_t n, std::string& out) {
    while (n > 0) {
      if (c_.buf.empty()) {
        if (Error e = fill()) return e;
        continue;
      }
      size_t k = std::min(n, c_.buf.size());
      out.append(c_.buf, 0, k);
      c_.buf.erase(0, k);
      n -= k;
    }
    return Error();
  }

  Error readLine(std::string& line) {
    for (;;) {
      size_t eol = c_.buf.find('\n');
      if (eol != std::string::npos) {
        if (eol > kMaxChunkLine) return malformed();
        line.assign(c_.buf, 0, eol);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        c_.buf.erase(0, eol + 1);
        return Error();
      }
      if (c_.buf.size() > kMaxChunkLine) return malformed();
      if (Error e = fill()) return e;
    }
  }

  HttpServer::Conn& c_;
  const std::chrono::milliseconds readLimit_;
  bool started_ = false;
  bool done_ = false;
  bool broken_ = false;
};

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::listenLoopback(StudioHandler handler, HttpLimits limits) {
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return {nullptr, Error::fromErrno("listen tcp 127.0.0.1:0: socket", errno)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(sock.get(), SOMAXCONN) != 0 ||
      ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return {nullptr, Error::fromErrno("listen tcp 127.0.0.1:0", errno)};
  std::unique_ptr<HttpServer> s(new HttpServer(std::move(sock), ntohs(addr.sin_port), std::move(handler), limits));
  if (!s->epoll_.valid() || !s->wake_.valid()) return {nullptr, Error::fromErrno("listen: epoll", errno)};
  return {std::move(s), Error()};
}

HttpServer::HttpServer(Fd listener, int port, StudioHandler handler, HttpLimits limits)
    : listener_(std::move(listener)),
      port_(port),
      handler_(std::move(handler)),
      limits_(limits),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HttpServer::~HttpServer() {
  close();
  for (Conn* c : waiting_) delete c;
}

void HttpServer::wake() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void HttpServer::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // No graceful drain: requests being answered lose their connections.
    for (Conn* c : inWork_) ::shutdown(c->fd.get(), SHUT_RDWR);
  }
  workCv_.notify_all();
  wake();
}

HttpLoad HttpServer::load() {
  std::lock_guard lock(mu_);
  return {open_, workers_};
}

Error HttpServer::serve() {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &ev);
  ev.data.ptr = this;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);

  Error failed;
  epoll_event events[64];
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) break;
    }
    int timeout = -1;
    if (!waiting_.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waiting_.front()->deadline - Steady::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count() + 1));
    }
    int n = ::epoll_wait(epoll_.get(), events, 64, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = Error::fromErrno("epoll_wait", errno);
      break;
    }
    for (int i = 0; i < n; ++i) {
      void* p = events[i].data.ptr;
      if (p == nullptr) {
        accept();
      } else if (p == this) {
        uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof count);
        takeBack();
      } else {
        Conn* c = static_cast<Conn*>(p);
        // Events of a connection dropped or handed on earlier in this batch
        // are stale.
        if (c->onWaiting) readHead(c);
      }
    }
    expire();
    for (Conn* c : dead_) delete c;
    dead_.clear();
  }

  // Closed: every connection goes, the workers end.
  listener_.reset();
  while (!waiting_.empty()) drop(waiting_.front());
  for (Conn* c : dead_) delete c;
  dead_.clear();
  std::unique_lock lock(mu_);
  closed_ = true;
  for (Conn* c : inWork_) ::shutdown(c->fd.get(), SHUT_RDWR);
  std::deque<Conn*> queued;
  queued.swap(ready_);
  busy_ -= queued.size();
  workCv_.notify_all();
  // Requests lose their connections, which ends their contexts; one that
  // still does not end (a child that ignores its closed pipes) is left
  // behind rather than holding the close.
  if (!doneCv_.wait_for(lock, std::chrono::seconds(1), [&] { return workers_ == 0; })) {
    abandoned_ = true;
    for (Conn* c : queued) delete c;
    return failed;
  }
  queued.insert(queued.end(), returned_.begin(), returned_.end());
  returned_.clear();
  lock.unlock();
  for (Conn* c : queued) {
    {
      std::lock_guard l(mu_);
      --open_;
    }
    delete c;
  }
  return failed;
}

void HttpServer::accept() {
  // A few at a time: between them the connections already accepted are
  // read, so a burst in the backlog cannot push out a connection whose head
  // has arrived but not yet been read.
  for (int round = 0; round < 32; ++round) {
    int sock = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (sock < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && !waiting_.empty()) {
        // Out of descriptors: a silent connection makes room.
        drop(waiting_.front());
        continue;
      }
      return;  // EAGAIN, or nothing to give way: the connection waits in the backlog
    }
    bool full;
    {
      std::lock_guard lock(mu_);
      full = open_ >= limits_.connections;
    }
    if (full) {
      if (waiting_.empty()) {
        // Every connection is being answered: this one is refused.
        ::close(sock);
        continue;
      }
      // The connection that has waited longest without a complete head gives way.
      drop(waiting_.front());
    }
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Conn* c = new Conn(sock);
    {
      std::lock_guard lock(mu_);
      ++open_;
    }
    park(c);
  }
}

void HttpServer::park(Conn* c) {
  c->deadline = Steady::now() + (c->draining ? limits_.linger : limits_.head);
  c->waitPos = waiting_.insert(waiting_.end(), c);
  c->onWaiting = true;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = c;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->fd.get(), &ev) != 0) drop(c);
}

void HttpServer::unpark(Conn* c) {
  if (!c->onWaiting) return;
  waiting_.erase(c->waitPos);
  c->onWaiting = false;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
}

void HttpServer::drop(Conn* c) {
  if (!c->fd.valid()) return;  // dropped already
  // Taken out of the epoll set explicitly: a child being started holds a
  // copy of the descriptor until its exec, and closing ours alone would
  // leave the registration (and its events) alive. Freed after the current
  // batch of events, which may still name it.
  unpark(c);
  c->fd.reset();
  dead_.push_back(c);
  std::lock_guard lock(mu_);
  --open_;
}

void HttpServer::readHead(Conn* c) {
  char piece[16 * 1024];
  bool ended = false;
  // Bounded, so one fast sender cannot keep this thread from the others.
  for (int round = 0; round < 16; ++round) {
    ssize_t n = ::recv(c->fd.get(), piece, sizeof piece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      ended = true;
      break;
    }
    if (c->draining) continue;
    c->buf.append(piece, static_cast<size_t>(n));
    if (c->buf.size() > limits_.headBytes) break;
  }
  // A head that arrived whole just before the end of the stream is still
  // answered; anything else on an ended stream is dropped.
  if (!c->draining && finishHead(c)) return;
  if (ended) drop(c);
}

bool HttpServer::finishHead(Conn* c) {
  size_t end = headEnd(c->buf);
  bool bad = false;
  if (end == std::string::npos) {
    if (c->buf.size() <= limits_.headBytes) return false;  // more to come
    bad = true;
  } else if (end > limits_.headBytes) {
    bad = true;
  } else {
    c->head = Head();
    bad = !parseHead(std::string_view(c->buf).substr(0, end), c->head);
  }
  if (bad) {
    // Answered at once; whatever the client still sends is thrown away for
    // a moment so that it reads the answer rather than a reset.
    std::string reply = badRequestReply();
    (void)!::send(c->fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(c->fd.get(), SHUT_WR);
    c->buf.clear();
    c->buf.shrink_to_fit();
    c->draining = true;
    unpark(c);
    park(c);
    return false;
  }
  c->buf.erase(0, end);
  unpark(c);
  dispatch(c);
  return true;
}

void HttpServer::dispatch(Conn* c) {
  std::unique_lock lock(mu_);
  ready_.push_back(c);
  ++busy_;
  if (ready_.size() > idleWorkers_ && workers_ < limits_.workers) {
    try {
      std::thread([this] { work(); }).detach();
      ++workers_;
    } catch (const std::system_error&) {
      // No thread to be had (a task limit): with no worker at all the
      // connection is refused; otherwise it waits for a running worker.
      if (workers_ == 0) {
        ready_.pop_back();
        --busy_;
        --open_;
        lock.unlock();
        delete c;
        return;
      }
    }
  }
  lock.unlock();
  workCv_.notify_one();
}

void HttpServer::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idleWorkers_;
    bool got = workCv_.wait_for(lock, limits_.workerIdle, [&] { return closed_ || !ready_.empty(); });
    --idleWorkers_;
    if (!got || closed_) break;
    Conn* c = ready_.front();
    ready_.pop_front();
    c->workPos = inWork_.insert(inWork_.end(), c);
    lock.unlock();
    answer(c);
    // A client that keeps its connection usually sends the next request at
    // once: it is answered here rather than through the serving thread.
    while (c->after == Conn::After::kKeep && nextHeadSoon(c)) answer(c);
    lock.lock();
    inWork_.erase(c->workPos);
    returned_.push_back(c);
    --busy_;
    wake();
  }
  --workers_;
  doneCv_.notify_all();
}

void HttpServer::answer(Conn* c) {
  const Head& h = c->head;
  StudioCall call;
  call.method = h.method;
  call.path = h.path;
  call.query = h.query;
  call.headers = h.headers;
  BodyReader body(*c, limits_.read);
  if (h.framing != Framing::kNone) call.readBody = [&body](size_t limit) { return body.read(limit); };
  Ctx ctx;
  std::unique_ptr<PeerWatch> watch;
  call.context = [&]() {
    if (!ctx) {
      ctx = Context::withCancel(Context::background());
      watch = std::make_unique<PeerWatch>(c->fd.get(), ctx);
    }
    return ctx;
  };

  StudioReply reply;
  bool failed = false;
  try {
    reply = handler_(call);
  } catch (const std::exception&) {
    failed = true;
  }
  watch.reset();

  const bool consumed = body.consumed();
  const bool keep = h.keepAlive && consumed && !body.broken();
  std::string head, extra;
  std::string_view content;
  int status = reply.status;
  if (failed) {
    status = 400;
    reply.contentType = "text/plain; charset=utf-8";
    reply.body = std::string(kBadRequest) + "\n";
    content = reply.body;
  } else if (status == 0) {
    // A static file: whole, or the one range asked for.
    content = reply.file;
    status = 200;
    extra = "Accept-Ranges: bytes\r\n";
    size_t from, to;
    if (h.method == "GET" && singleRange(call.header("Range"), content.size(), from, to)) {
      extra += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
               std::to_string(content.size()) + "\r\n";
      content = content.substr(from, to - from + 1);
      status = 206;
    }
  } else {
    content = reply.file.empty() ? std::string_view(reply.body) : reply.file;
  }
  head = replyHead(status, reply.contentType, content.size(), !keep, extra);
  if (h.method == "HEAD") content = {};
  const auto deadline = Steady::now() + limits_.write;
  Error written;
  if (content.size() <= 16 * 1024) {
    head.append(content);
    written = writeWithin(c->fd.get(), head, deadline);
  } else {
    written = writeWithin(c->fd.get(), head, deadline);
    if (!written) written = writeWithin(c->fd.get(), content, deadline);
  }
  if (written || body.broken()) c->after = Conn::After::kClose;
  else if (!consumed) c->after = Conn::After::kLinger;
  else if (!keep) c->after = Conn::After::kLinger;
  else c->after = Conn::After::kKeep;
}

bool HttpServer::nextHeadSoon(Conn* c) {
  if (c->buf.empty()) {
    pollfd p{c->fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 1) <= 0) return false;
    char piece[16 * 1024];
    ssize_t n = ::recv(c->fd.get(), piece, sizeof piece, 0);
    if (n <= 0) return false;  // the serving thread sees the end or the error
    c->buf.append(piece, static_cast<size_t>(n));
  }
  size_t end = headEnd(c->buf);
  if (end == std::string::npos || end > limits_.headBytes) return false;
  Head h;
  if (!parseHead(std::string_view(c->buf).substr(0, end), h)) return false;
  c->head = std::move(h);
  c->buf.erase(0, end);
  return true;
}

void HttpServer::takeBack() {
  std::deque<Conn*> back;
  {
    std::lock_guard lock(mu_);
    back.swap(returned_);
  }
  for (Conn* c : back) {
    switch (c->after) {
      case Conn::After::kClose: {
        delete c;
        std::lock_guard lock(mu_);
        --open_;
        continue;
      }
      case Conn::After::kLinger:
        ::shutdown(c->fd.get(), SHUT_WR);
        c->buf.clear();
        c->buf.shrink_to_fit();
        c->draining = true;
        park(c);
        continue;
      case Conn::After::kKeep:
        park(c);
        // A request sent right behind the last one is answered next.
        if (!c->buf.empty()) (void)finishHead(c);
        continue;
    }
  }
}

void HttpServer::expire() {
  const auto now = Steady::now();
  while (!waiting_.empty() && waiting_.front()->deadline <= now) drop(waiting_.front());
}

}  // namespace voxlet
