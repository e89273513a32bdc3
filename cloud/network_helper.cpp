// The network helper's own side (`voxlet net-helper`): takes the request
// sockets the daemon passes it and serves each on a worker thread through
// the in-process client.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/secret.h"
#include "cloud/network.h"
#include "cloud/network_wire.h"

namespace voxlet {

namespace {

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
  if (!readExactly(fd, &headSize, sizeof headSize) || headSize > kMaxHelperHead) return;
  std::string head(headSize, '\0');
  bool whole = readExactly(fd, head.data(), head.size());
  HelperRequest asked;
  bool valid = decodeHelperRequest(head, asked) && whole;
  wipe(head);
  HttpClient::Request& req = asked.req;
  std::string body;
  if (valid) {
    body.resize(asked.bodySize);
    valid = readExactly(fd, body.data(), body.size());
  }
  if (!valid) {
    for (auto& h : req.headers) wipe(h);
    return;
  }
  req.body = body;
  const int64_t leftMs = asked.leftMs;

  Ctx ctx = leftMs >= 0 ? Context::withTimeout(Context::background(), std::chrono::milliseconds(leftMs))
                        : Context::background();
  // The daemon closing its end cancels.
  req.endsWhenReadable = fd;
  std::function<void()> sending = [fd] {
    char c = kHelperSending;
    (void)writeAll(fd, &c, 1);
  };
  if (asked.noteSending) req.onSending = &sending;
  Result<HttpClient::Response> res = clients.get(asked.overallMs)->send(ctx, req);
  for (auto& h : req.headers) wipe(h);

  HelperOutcome outcome = kAnswered;
  std::string_view payload = res.value.body;
  std::string message;
  if (!res.ok()) {
    outcome = res.err.is(errDeadlineExceeded()) ? kPastDeadline : res.err.is(errCanceled()) ? kCanceled : kFailed;
    message = res.err.message().substr(0, kMaxHelperMessage);
    payload = message;
  }
  std::string out =
      encodeHelperAnswer(outcome, res.ok() ? res.value.status : 0, res.ok() && res.value.overLimit, payload);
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
