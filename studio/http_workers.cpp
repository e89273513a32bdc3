// The workers of the Studio's HTTP server: a pool that grows with the
// complete heads waiting (up to its bound) and shrinks when idle. A worker
// answers a request through the Studio's handler, writes the response, and
// keeps answering a kept-alive connection whose next head arrives at once.
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <system_error>
#include <thread>

#include "base/context.h"
#include "base/fd.h"
#include "studio/http.h"
#include "studio/http_body.h"
#include "studio/http_conn.h"
#include "studio/http_head.h"
#include "studio/http_reply.h"
#include "studio/peer_watch.h"

namespace voxlet {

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
  const RequestHead& h = c->head;
  StudioCall call;
  call.method = h.method;
  call.path = h.path;
  call.query = h.query;
  call.headers = h.headers;
  BodyReader body(c->fd.get(), c->buf, h, limits_.read);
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
  Response r = response(h, reply, failed, call.header("Range"), !keep);
  const auto deadline = std::chrono::steady_clock::now() + limits_.write;
  Error written;
  if (r.content.size() <= 16 * 1024) {
    r.head.append(r.content);
    written = writeWithin(c->fd.get(), r.head, deadline);
  } else {
    written = writeWithin(c->fd.get(), r.head, deadline);
    if (!written) written = writeWithin(c->fd.get(), r.content, deadline);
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
  size_t end = requestHeadEnd(c->buf);
  if (end == std::string::npos || end > limits_.headBytes) return false;
  RequestHead h;
  if (!parseRequestHead(std::string_view(c->buf).substr(0, end), h)) return false;
  c->head = std::move(h);
  c->buf.erase(0, end);
  return true;
}

}  // namespace voxlet
