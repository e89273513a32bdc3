// The serving thread of the Studio's HTTP server: the loopback listener,
// accepting within the connection bound, and every connection that is
// waiting for a complete head (or throwing away an unread body) until its
// deadline. Complete heads go to the workers (studio/http_workers.cpp) and
// come back here when answered.
#include "studio/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "studio/http_conn.h"
#include "studio/http_head.h"
#include "studio/http_reply.h"

namespace voxlet {

namespace {

using Steady = std::chrono::steady_clock;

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
  size_t end = requestHeadEnd(c->buf);
  bool bad = false;
  if (end == std::string::npos) {
    if (c->buf.size() <= limits_.headBytes) return false;  // more to come
    bad = true;
  } else if (end > limits_.headBytes) {
    bad = true;
  } else {
    c->head = RequestHead();
    bad = !parseRequestHead(std::string_view(c->buf).substr(0, end), c->head);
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
