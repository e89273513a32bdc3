// The daemon's side of the network helper: starts it, passes each request
// to it over a socket of its own, and ends it once idle.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/wall_clock.h"
#include "base/fd.h"
#include "base/secret.h"
#include "cloud/network.h"
#include "cloud/network_wire.h"

namespace voxlet {

namespace {

using namespace std::chrono_literals;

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
  SteadyClock::time_point lastUse_;     // guarded by mu_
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
  lastUse_ = SteadyClock::now();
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
    lastUse_ = SteadyClock::now();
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
    if (SteadyClock::now() >= until) break;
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
    leftMs = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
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

  const std::function<void()>* onSending = req.onSending && *req.onSending ? req.onSending : nullptr;
  // The head holds the key: wiped as soon as it is written.
  std::string head = encodeHelperRequest(req, timeout_.count(), leftMs, onSending != nullptr);
  // writeAll raises no SIGPIPE should the helper have gone.
  bool sent = !writeAll(fd, head.data(), head.size()) && (req.head || !writeAll(fd, req.body.data(), req.body.size()));
  wipe(head);
  if (!sent) {
    if (ctx->done()) return {Response{}, ctx->err()};
    helperFailed = true;
    return {Response{}, Error::make("network helper: the request could not be passed on")};
  }

  std::string in;
  HelperAnswer answer;
  bool complete = false;
  char buf[65536];
  // The helper bounds the transfer; this only guards against a helper that
  // stops answering.
  int64_t boundMs = timeout_.count() > 0 ? timeout_.count() : 24LL * 3600 * 1000;
  if (leftMs >= 0) boundMs = std::min(boundMs, leftMs);
  auto giveUp = SteadyClock::now() + std::chrono::milliseconds(boundMs) + 5s;
  while (!complete) {
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(giveUp - SteadyClock::now()).count();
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
    while (!in.empty() && in[0] == kHelperSending) {
      in.erase(0, 1);
      if (onSending) {
        const std::function<void()>* run = onSending;
        onSending = nullptr;
        (*run)();
      }
    }
    int state = decodeHelperAnswer(in, answer);
    if (state < 0) break;
    complete = state > 0;
  }
  cancel.reset();
  if (ctx->done()) return {Response{}, ctx->err()};
  if (!complete) {
    helperFailed = true;
    return {Response{}, Error::make("network helper: ended without an answer")};
  }

  switch (answer.outcome) {
    case kAnswered: {
      Response res;
      res.status = answer.status;
      res.overLimit = answer.overLimit;
      res.body = std::move(answer.payload);
      return {std::move(res), Error()};
    }
    case kPastDeadline:
      // The helper's clock may run a hair ahead of the context's.
      if (auto deadline = ctx->deadline()) ctx->waitUntil(*deadline + 50ms);
      return {Response{}, ctx->done() ? ctx->err() : errDeadlineExceeded()};
    case kCanceled:
      return {Response{}, ctx->done() ? ctx->err() : errCanceled()};
    default:
      return {Response{}, Error::make(answer.payload)};
  }
}

}  // namespace

std::shared_ptr<HttpClient> newHelperClient(ProcessSpec helper, std::chrono::milliseconds overallTimeout,
                                            std::chrono::milliseconds linger) {
  return std::make_shared<HelperClient>(std::move(helper), overallTimeout, linger);
}

}  // namespace voxlet
