// The Studio's HTTP/1.1 server: a small one of our own, made to hold against
// hostile local clients. One thread waits on every connection that has not
// sent a complete request head (studio/http.cpp); a bounded pool of workers
// answers complete requests through the Studio's handler
// (studio/http_workers.cpp). Heads have a deadline and a size bound
// (studio/http_limits.h), framing is read strictly (studio/http_head.h),
// bodies are read only when the handler asks (studio/http_body.h), and
// connections that are still silent give way to new ones when the
// connection bound is reached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "studio/http_limits.h"
#include "studio/studio.h"

namespace voxlet {

// How many threads and connections the server holds now (tests, benchmarks).
struct HttpLoad {
  size_t connections = 0;
  size_t workers = 0;
};

class HttpServer {
 public:
  // Listens on 127.0.0.1 at a port the system picks. The handler is called
  // from worker threads, many at once.
  static Result<std::unique_ptr<HttpServer>> listenLoopback(StudioHandler handler, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }

  // Serves until close(); then every connection is closed at once (requests
  // in flight lose theirs) and the workers have ended. An error when waiting
  // on the connections fails.
  Error serve();

  // After serve(): a request was still being answered a second after the
  // close. The server must then outlive the process (end it without
  // destroying the server).
  bool abandonedWork() const { return abandoned_; }

  // Ends serve() from any thread; before serve() it makes serve() return at
  // once.
  void close();

  HttpLoad load();

  struct Conn;

 private:
  HttpServer(Fd listener, int port, StudioHandler handler, HttpLimits limits);

  // Called by the serving thread.
  void accept();
  void readHead(Conn* c);
  // True when the head was complete and went to the workers.
  bool finishHead(Conn* c);
  void park(Conn* c);
  void unpark(Conn* c);
  void drop(Conn* c);
  void dispatch(Conn* c);
  void takeBack();
  void expire();
  void wake();

  // Called by workers.
  void work();
  void answer(Conn* c);
  // A complete, well-formed head already there or arriving within a
  // millisecond; anything else is left to the serving thread.
  bool nextHeadSoon(Conn* c);

  Fd listener_;
  const int port_;
  const StudioHandler handler_;
  const HttpLimits limits_;
  Fd epoll_;
  Fd wake_;

  // Connections waiting for a head, or throwing away an unread body, in the
  // order of their deadlines (all the same length, so the order they came).
  // Only the serving thread touches this list and the connections on it.
  std::list<Conn*> waiting_;
  std::vector<Conn*> dead_;  // dropped, freed once the current events are handled

  std::mutex mu_;
  std::condition_variable workCv_;
  std::condition_variable doneCv_;
  std::deque<Conn*> ready_;     // guarded by mu_: complete heads for the workers
  std::deque<Conn*> returned_;  // guarded by mu_: answered, back to the serving thread
  size_t open_ = 0;             // guarded by mu_: every connection held
  size_t busy_ = 0;             // guarded by mu_: connections with the workers
  size_t workers_ = 0;          // guarded by mu_
  size_t idleWorkers_ = 0;      // guarded by mu_
  bool closed_ = false;         // guarded by mu_
  std::list<Conn*> inWork_;     // guarded by mu_: being answered, shut down on close
  bool abandoned_ = false;      // set by serve() before it returns
};

}  // namespace voxlet
