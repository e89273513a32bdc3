// The Studio's HTTP side: cpp-httplib underneath the handler of studio.cpp,
// the start-up (key, listener, token, browser) and the idle watcher.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/process.h"
#include "base/text.h"
#include "studio/studio.h"

namespace voxlet {

namespace {

using namespace std::chrono_literals;

constexpr auto kCloudTimeout = 25s;
// Past the limit a body is still read (and thrown away) up to this much, so
// the client gets its answer instead of a reset connection.
constexpr size_t kDrainLimit = 64u << 20;

// Takes the key from GROQ_API_KEY, removing it from the environment and
// wiping it where it stands (/proc/PID/environ shows the environment the
// process started with), or from the desktop keyring. Any failure of the
// keyring leaves the key empty: the page then asks for one.
std::string obtainKey() {
  char* env = std::getenv("GROQ_API_KEY");
  std::string key = env ? env : "";
  if (env) std::memset(env, 0, key.size());
  ::unsetenv("GROQ_API_KEY");
  if (!key.empty()) return key;
  ProcessResult looked = runProcess(Context::background(),
                                    {{"secret-tool", "lookup", "application", "groq-dictation", "provider", "groq"}});
  if (looked.err) return "";
  return std::string(trimSpace(looked.output));
}

int portOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

// Our TCP sockets whose local port is `localPort` and, unless it is -1, whose
// peer port is `peerPort`. The HTTP library does not hand the connection to
// the handler, so it is found by its addresses.
std::vector<int> connectionSockets(int localPort, int peerPort) {
  std::vector<int> found;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == dirfd(d)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (portOf(local) != localPort) continue;
    len = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peerPort == -1 || portOf(peer) == peerPort) found.push_back(static_cast<int>(fd));
  }
  ::closedir(d);
  return found;
}

// Ends a request's context when its client goes away (the peer closes the
// connection), for as long as the request is being answered.
class PeerWatch {
 public:
  PeerWatch(int sock, Ctx ctx) : wake_(::eventfd(0, EFD_CLOEXEC)), ctx_(std::move(ctx)) {
    if (sock < 0 || wake_ < 0) return;
    task_ = std::thread([this, sock] {
      pollfd fds[2] = {{sock, POLLRDHUP, 0}, {wake_, POLLIN, 0}};
      for (;;) {
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r > 0 && fds[0].revents != 0) ctx_->cancel();
        return;
      }
    });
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

// Each connection is served on a thread of its own, so kept-alive
// connections never wait for a free worker. Shutting down waits for them.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([this, fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                          cv_.notify_all();
                        }),
                        done});
  }
  void shutdown() override {
    std::unique_lock lock(mu_);
    for (auto& t : threads_) {
      cv_.wait(lock, [&] { return t.done->load(); });
    }
    for (auto& t : threads_) t.thread.join();
    threads_.clear();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::list<Worker> threads_;  // guarded by mu_
};

// The library listens with a backlog of 5, so a burst of new connections
// (a page opening, a client pool) has its handshakes dropped and retried a
// second or more later. A second listen() on the bound socket raises it.
class StudioServer : public httplib::Server {
 public:
  void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

StudioCall callOf(const httplib::Request& req) {
  StudioCall call;
  call.method = req.method;
  call.path = req.path;
  for (const auto& [k, v] : req.params) call.query.emplace(k, v);
  call.headers.assign(req.headers.begin(), req.headers.end());
  auto ctx = std::make_shared<Ctx>();
  auto watch = std::make_shared<std::unique_ptr<PeerWatch>>();
  const int localPort = req.local_port, peerPort = req.remote_port;
  call.context = [ctx, watch, localPort, peerPort]() {
    if (!*ctx) {
      *ctx = Context::withCancel(Context::background());
      auto socks = connectionSockets(localPort, peerPort);
      *watch = std::make_unique<PeerWatch>(socks.size() == 1 ? socks[0] : -1, *ctx);
    }
    return *ctx;
  };
  return call;
}

void writeReply(const StudioReply& reply, httplib::Response& res) {
  if (reply.status != 0) res.status = reply.status;
  if (!reply.file.empty() || reply.body.empty())
    res.set_content(reply.file.data(), reply.file.size(), reply.contentType.c_str());
  else
    res.set_content(reply.body, reply.contentType.c_str());
}

Result<std::string> readWithin(const httplib::ContentReader& reader, size_t limit) {
  std::string body;
  size_t seen = 0;
  bool ok = reader([&](const char* data, size_t n) {
    seen += n;
    if (seen <= limit) body.append(data, n);
    return seen <= kDrainLimit;
  });
  if (seen > limit) return {"", Error::make("http: request body too large")};
  if (!ok) return {"", Error::make("request body read failed")};
  return {std::move(body), Error()};
}

}  // namespace

Error studio() {
  std::signal(SIGPIPE, SIG_IGN);
  // No core dump, and no other process of the user reading our memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::string key = obtainKey();

  StudioServer server;
  // The head and the body of a reply are written apart; without this the
  // body waits for the client's delayed acknowledgement of the head. Set
  // before binding: accepted connections take it from the listener.
  server.set_tcp_nodelay(true);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port < 0) return Error::make("listen tcp 127.0.0.1:0: cannot listen");
  server.widenBacklog();
  auto token = studioToken();
  if (!token.ok()) return token.err;
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const std::string page = origin + "/#" + token.value;

  const StudioTimers timers = studioTimers();
  StudioHandler handler = studioHandler(origin, token.value, newGroq(std::move(key), kCloudTimeout), timers);

  server.new_task_queue = [] { return new ThreadPerConnection(); };
  server.set_read_timeout(30s);
  server.set_write_timeout(145s);
  server.set_keep_alive_timeout(60);
  server.set_keep_alive_max_count(1000000);
  server.set_payload_max_length(kDrainLimit);
  {
    httplib::Headers headers;
    for (const auto& [k, v] : studioSecurityHeaders()) headers.emplace(k, v);
    server.set_default_headers(headers);
  }
  // Requests without a body are answered before routing; POST goes through
  // the content reader so the handler decides on the body only after the
  // host and the token.
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
    StudioCall call = callOf(req);
    writeReply(handler(call), res);
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Post("[\\s\\S]*", [&](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
    StudioCall call = callOf(req);
    // A request without a length and not chunked has no body; the library
    // would read one until the connection closes.
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))
      call.readBody = [&reader](size_t limit) { return readWithin(reader, limit); };
    writeReply(handler(call), res);
  });

  const char* headless = std::getenv("MOSSVALE_HEADLESS");
  std::thread browserWaiter;
  if (headless && std::strcmp(headless, "1") == 0) {
    std::printf("%s\n", page.c_str());
    std::fflush(stdout);
  } else {
    auto browser = Child::start(Context::background(), ProcessSpec({"xdg-open", page}), Child::Pipes{});
    if (!browser.ok()) return browser.err;
    // Reaped beside serving; its status does not matter.
    browserWaiter = std::thread([child = std::move(browser.value)]() mutable { child->wait(); });
    browserWaiter.detach();
  }

  std::mutex stopMu;
  std::condition_variable stopCv;
  bool served = false;
  bool idleClosed = false;  // guarded by stopMu
  std::thread idleWatcher([&] {
    std::unique_lock lock(stopMu);
    while (!served) {
      if (stopCv.wait_for(lock, timers.tick, [&] { return served; })) return;
      // stop() before the server runs would be lost; the next tick retries.
      if (server.is_running() && unixMillis() - studioLastActivity() > timers.idle.count()) {
        idleClosed = true;
        server.stop();
        // No graceful drain: requests in flight lose their connections.
        for (int fd : connectionSockets(port, -1)) ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  });

  server.listen_after_bind();
  bool closedByWatcher;
  {
    std::lock_guard lock(stopMu);
    closedByWatcher = idleClosed;
    served = true;
  }
  stopCv.notify_all();
  idleWatcher.join();
  if (!closedByWatcher) return Error::make("serving ended unexpectedly");
  return Error();
}

}  // namespace voxlet
