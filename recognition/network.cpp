#include "recognition/network.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <system_error>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/fd.h"
#include "base/secret.h"

namespace voxlet {

namespace {

using namespace std::chrono_literals;

// Both ends are this executable on this machine: values travel in its own
// byte order.
//
// A request: u32 length of the rest of the head; u8 flags; i64 the client's
// overall time-out in ms; i64 the context's time left in ms (-1: none);
// base and path as texts (u32 length, bytes); u32 number of header lines and
// each as a text; u64 body length; then the body.
//
// From the helper: kSending once the body's first bytes are out (when
// asked for), then
// kResult, u8 outcome, i64 status, u8 over the limit, and the body (or the
// error's message) as a u32 length and bytes. The helper then closes.
constexpr uint8_t kRoot = 1;
constexpr uint8_t kHead = 2;
constexpr uint8_t kNoteSending = 4;  // the caller waits for kSending
constexpr char kSending = 'S';
constexpr char kResult = 'R';
enum Outcome : uint8_t { kAnswered, kFailed, kPastDeadline, kCanceled };

constexpr uint32_t kMaxHead = 1u << 20;
constexpr uint64_t kMaxBody = 1ull << 30;
constexpr uint32_t kMaxMessage = 1u << 16;
constexpr size_t kResultHead = 1 + 1 + 8 + 1 + 4;

template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void putText(std::string& out, std::string_view text) {
  put<uint32_t>(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

struct Reader {
  std::string_view in;
  bool ok = true;

  template <typename T>
  T get() {
    T value{};
    if (in.size() < sizeof value) {
      ok = false;
      return value;
    }
    std::memcpy(&value, in.data(), sizeof value);
    in.remove_prefix(sizeof value);
    return value;
  }

  std::string text() {
    uint32_t n = get<uint32_t>();
    if (!ok || in.size() < n) {
      ok = false;
      return "";
    }
    std::string s(in.substr(0, n));
    in.remove_prefix(n);
    return s;
  }
};

bool readExactly(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The daemon's side

class HelperClient final : public HttpClient, public std::enable_shared_from_this<HelperClient> {
 public:
  HelperClient(ProcessSpec helper, std::chrono::milliseconds overallTimeout, std::chrono::milliseconds linger)
      : helper_(std::move(helper)), timeout_(overallTimeout), linger_(linger) {}

  ~HelperClient() override {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    if (ender_.joinable()) ender_.join();
  }

  Result<Response> send(const Ctx& ctx, const Request& req) override;
  std::shared_ptr<void> hold() override;

 private:
  class Hold {
   public:
    explicit Hold(std::shared_ptr<HelperClient> client) : client_(std::move(client)) {}
    ~Hold() { client_->release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::shared_ptr<HelperClient> client_;
  };

  // A socket to a running helper for one request; starts the helper when
  // none runs, or when the one there has died. `generation` names the helper
  // it reaches.
  Result<Fd> connect(uint64_t& generation);
  Error startLocked();
  void release();
  // Ends that helper if it is still the current one: it dropped a request
  // without answering, so it has died (its control socket may outlive its
  // request sockets by a moment) or stopped working.
  void retire(uint64_t generation);
  // Ends the helper once it has had nothing to do for `linger_`.
  void endWhenIdle();
  // `helperFailed` is set when the helper went without answering.
  Result<Response> exchange(const Ctx& ctx, int fd, const Request& req, int64_t leftMs, bool& helperFailed);

  const ProcessSpec helper_;
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds linger_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<Child> child_;  // guarded by mu_
  Fd control_;                    // guarded by mu_
  uint64_t generation_ = 0;       // of child_; guarded by mu_
  int busy_ = 0;                  // requests and holds; guarded by mu_
  Clock::time_point lastUse_;     // guarded by mu_
  bool closing_ = false;          // guarded by mu_
  bool ending_ = false;           // endWhenIdle runs; guarded by mu_
  std::thread ender_;             // guarded by mu_
};

Error HelperClient::startLocked() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    return Error::fromErrno("network helper: socketpair", errno);
  Fd ours(pair[0]), theirs(pair[1]);
  Child::Pipes pipes;
  pipes.inFrom = theirs.get();
  auto started = Child::start(Context::background(), helper_, pipes);
  if (!started.ok()) return Error::make("network helper: " + started.err.message());
  child_ = std::move(started.value);
  control_ = std::move(ours);
  ++generation_;
  lastUse_ = Clock::now();
  if (!ending_) {
    // The last one has given up mu_ for good: joining it cannot wait on us.
    if (ender_.joinable()) ender_.join();
    try {
      ender_ = std::thread([this] { endWhenIdle(); });
      ending_ = true;
    } catch (const std::system_error&) {
      // Tried again with the next helper; this one ends with the daemon.
    }
  }
  return Error();
}

Result<Fd> HelperClient::connect(uint64_t& generation) {
  std::lock_guard lock(mu_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!child_) {
      if (Error e = startLocked()) return {Fd(), e};
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return {Fd(), Error::fromErrno("network helper: socketpair", errno)};
    Fd ours(pair[0]), theirs(pair[1]);
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    int fd = theirs.get();
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t n;
    do {
      n = ::sendmsg(control_.get(), &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
      generation = generation_;
      return {std::move(ours), Error()};
    }
    // The helper has gone (it crashed or was killed): start another.
    int err = errno;
    control_.reset();
    child_.reset();  // kills and reaps what is left of it
    if (attempt == 1) return {Fd(), Error::fromErrno("network helper", err)};
  }
  return {Fd(), Error::make("network helper: not started")};
}

void HelperClient::retire(uint64_t generation) {
  std::unique_ptr<Child> child;
  {
    std::lock_guard lock(mu_);
    if (generation != generation_ || !child_) return;
    control_.reset();
    child = std::move(child_);
  }
  child.reset();  // kills and reaps what is left of it
}

void HelperClient::release() {
  {
    std::lock_guard lock(mu_);
    --busy_;
    lastUse_ = Clock::now();
  }
  cv_.notify_all();
}

std::shared_ptr<void> HelperClient::hold() {
  {
    std::lock_guard lock(mu_);
    ++busy_;
  }
  return std::make_shared<Hold>(shared_from_this());
}

void HelperClient::endWhenIdle() {
  std::unique_lock lock(mu_);
  while (!closing_ && child_) {
    if (busy_ > 0) {
      cv_.wait(lock);
      continue;
    }
    auto until = lastUse_ + linger_;
    if (Clock::now() >= until) break;
    cv_.wait_until(lock, until);
  }
  std::unique_ptr<Child> child = std::move(child_);
  Fd control = std::move(control_);
  ending_ = false;
  lock.unlock();
  // Nothing is in flight: the helper may go at once.
  control.reset();
  child.reset();
}

Result<HttpClient::Response> HelperClient::send(const Ctx& ctx, const Request& req) {
  if (ctx->done()) return {Response{}, ctx->err()};
  int64_t leftMs = -1;
  if (auto deadline = ctx->deadline()) {
    leftMs = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (leftMs <= 0) return {Response{}, ctx->err().ok() ? errDeadlineExceeded() : ctx->err()};
  }
  {
    std::lock_guard lock(mu_);
    ++busy_;
  }
  struct Done {
    HelperClient* client;
    ~Done() { client->release(); }
  } done{this};
  uint64_t generation = 0;
  Result<Fd> sock = connect(generation);
  if (!sock.ok()) return {Response{}, sock.err};
  bool helperFailed = false;
  Result<Response> res = exchange(ctx, sock.value.get(), req, leftMs, helperFailed);
  if (helperFailed) retire(generation);
  return res;
}

Result<HttpClient::Response> HelperClient::exchange(const Ctx& ctx, int fd, const Request& req, int64_t leftMs,
                                                    bool& helperFailed) {
  // Cancelling closes the request's socket, which ends the helper's transfer
  // and wakes the reads below.
  Context::Registration cancel = ctx->onDone([fd] { ::shutdown(fd, SHUT_RDWR); });

  size_t size = 4 + 1 + 8 + 8 + 4 + req.base.size() + 4 + req.path.size() + 4 + 8;
  for (const auto& h : req.headers) size += 4 + h.size();
  // The head holds the key: sized once, so no copy is left behind by a
  // reallocation, and wiped after.
  std::string head;
  head.reserve(size);
  put<uint32_t>(head, static_cast<uint32_t>(size - 4));
  const std::function<void()>* onSending = req.onSending && *req.onSending ? req.onSending : nullptr;
  put<uint8_t>(head, static_cast<uint8_t>((req.root ? kRoot : 0) | (req.head ? kHead : 0) |
                                          (onSending ? kNoteSending : 0)));
  put<int64_t>(head, timeout_.count());
  put<int64_t>(head, leftMs);
  putText(head, req.base);
  putText(head, req.path);
  put<uint32_t>(head, static_cast<uint32_t>(req.headers.size()));
  for (const auto& h : req.headers) putText(head, h);
  put<uint64_t>(head, req.head ? 0 : req.body.size());
  // writeAll raises no SIGPIPE should the helper have gone.
  bool sent = !writeAll(fd, head.data(), head.size()) && (req.head || !writeAll(fd, req.body.data(), req.body.size()));
  wipe(head);
  if (!sent) {
    if (ctx->done()) return {Response{}, ctx->err()};
    helperFailed = true;
    return {Response{}, Error::make("network helper: the request could not be passed on")};
  }

  std::string in;
  bool complete = false;
  char buf[65536];
  // The helper bounds the transfer; this only guards against a helper that
  // stops answering.
  int64_t boundMs = timeout_.count() > 0 ? timeout_.count() : 24LL * 3600 * 1000;
  if (leftMs >= 0) boundMs = std::min(boundMs, leftMs);
  auto giveUp = Clock::now() + std::chrono::milliseconds(boundMs) + 5s;
  while (!complete) {
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(giveUp - Clock::now()).count();
    if (wait <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(wait, 60000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    while (!in.empty() && in[0] == kSending) {
      in.erase(0, 1);
      if (onSending) {
        const std::function<void()>* run = onSending;
        onSending = nullptr;
        (*run)();
      }
    }
    if (in.size() >= kResultHead) {
      uint32_t len;
      std::memcpy(&len, in.data() + kResultHead - 4, 4);
      if (in[0] != kResult || len > kBodyLimit + 1) break;
      complete = in.size() >= kResultHead + len;
    }
  }
  cancel.reset();
  if (ctx->done()) return {Response{}, ctx->err()};
  if (!complete) {
    helperFailed = true;
    return {Response{}, Error::make("network helper: ended without an answer")};
  }

  Reader r{std::string_view(in).substr(1)};
  auto outcome = r.get<uint8_t>();
  Response res;
  res.status = static_cast<long>(r.get<int64_t>());
  res.overLimit = r.get<uint8_t>() != 0;
  res.body = r.text();
  switch (outcome) {
    case kAnswered:
      return {std::move(res), Error()};
    case kPastDeadline:
      // The helper's clock may run a hair ahead of the context's.
      if (auto deadline = ctx->deadline()) ctx->waitUntil(*deadline + 50ms);
      return {Response{}, ctx->done() ? ctx->err() : errDeadlineExceeded()};
    case kCanceled:
      return {Response{}, ctx->done() ? ctx->err() : errCanceled()};
    default:
      return {Response{}, Error::make(res.body)};
  }
}

// ---------------------------------------------------------------------------
// The helper's side

// One in-process client for each overall time-out asked for (the daemon has
// one), kept for its connections.
class Clients {
 public:
  std::shared_ptr<HttpClient> get(int64_t overallMs) {
    std::lock_guard lock(mu_);
    auto& c = clients_[overallMs];
    if (!c) c = newCurlClient(std::chrono::milliseconds(overallMs));
    return c;
  }

 private:
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<HttpClient>> clients_;  // guarded by mu_
};

void serveOne(Fd sock, Clients& clients) {
  const int fd = sock.get();
  uint32_t headSize = 0;
  if (!readExactly(fd, &headSize, sizeof headSize) || headSize > kMaxHead) return;
  std::string head(headSize, '\0');
  bool whole = readExactly(fd, head.data(), head.size());
  Reader r{head};
  auto flags = r.get<uint8_t>();
  auto overallMs = r.get<int64_t>();
  auto leftMs = r.get<int64_t>();
  HttpClient::Request req;
  req.base = r.text();
  req.path = r.text();
  auto lines = r.get<uint32_t>();
  if (r.ok && lines <= headSize / 4) req.headers.reserve(lines);
  for (uint32_t i = 0; r.ok && i < lines; ++i) req.headers.push_back(r.text());
  auto bodySize = r.get<uint64_t>();
  bool valid = whole && r.ok && r.in.empty() && overallMs >= 0 && bodySize <= kMaxBody;
  wipe(head);
  std::string body;
  if (valid) {
    body.resize(bodySize);
    valid = readExactly(fd, body.data(), body.size());
  }
  if (!valid) {
    for (auto& h : req.headers) wipe(h);
    return;
  }
  req.root = flags & kRoot;
  req.head = flags & kHead;
  req.body = body;

  Ctx ctx = leftMs >= 0 ? Context::withTimeout(Context::background(), std::chrono::milliseconds(leftMs))
                        : Context::background();
  // The daemon closing its end cancels.
  req.endsWhenReadable = fd;
  std::function<void()> sending = [fd] {
    char c = kSending;
    (void)writeAll(fd, &c, 1);
  };
  if (flags & kNoteSending) req.onSending = &sending;
  Result<HttpClient::Response> res = clients.get(overallMs)->send(ctx, req);
  for (auto& h : req.headers) wipe(h);

  Outcome outcome = kAnswered;
  std::string_view payload = res.value.body;
  std::string message;
  if (!res.ok()) {
    outcome = res.err.is(errDeadlineExceeded()) ? kPastDeadline : res.err.is(errCanceled()) ? kCanceled : kFailed;
    message = res.err.message().substr(0, kMaxMessage);
    payload = message;
  }
  std::string out;
  out.reserve(kResultHead + payload.size());
  put<char>(out, kResult);
  put<uint8_t>(out, outcome);
  put<int64_t>(out, res.ok() ? res.value.status : 0);
  put<uint8_t>(out, res.ok() && res.value.overLimit ? 1 : 0);
  putText(out, payload);
  (void)writeAll(fd, out.data(), out.size());
  if (leftMs >= 0) ctx->cancel();  // its deadline, released
}

// Threads that serve one request at a time each, kept for the next
// requests: as many as have run at once.
class Workers {
 public:
  ~Workers() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();  // after the requests still queued
  }

  void serve(Fd sock) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(sock));
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
      return;
    }
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // A busy thread, or the next one started, takes it later; with none at
      // all the daemon sees the request fail as the helper ends.
    }
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        if (closing_) return;
        ++idle_;
        cv_.wait(lock);
        --idle_;
        continue;
      }
      Fd sock = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      serveOne(std::move(sock), clients_);
      lock.lock();
    }
  }

  Clients clients_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Fd> queue_;  // guarded by mu_
  size_t idle_ = 0;       // guarded by mu_
  bool closing_ = false;  // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace

std::shared_ptr<HttpClient> newHelperClient(ProcessSpec helper, std::chrono::milliseconds overallTimeout,
                                            std::chrono::milliseconds linger) {
  return std::make_shared<HelperClient>(std::move(helper), overallTimeout, linger);
}

Error serveNetworkHelper(int control) {
  // It is handed the key with every request.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::prctl(PR_SET_NAME, "voxlet-net", 0, 0, 0);
  ::signal(SIGPIPE, SIG_IGN);
  Workers workers;
  Error err;
  for (;;) {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    ssize_t n = ::recvmsg(control, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Error::fromErrno("net-helper: read the requests", errno);
      break;
    }
    if (n == 0) break;
    Fd sock;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int))) continue;
      int fd;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      sock.reset(fd);
    }
    if (sock.valid()) workers.serve(std::move(sock));
  }
  return err;
}

}  // namespace voxlet
