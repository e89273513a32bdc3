// The HTTP client in this process: libcurl (loaded on first use, see
// curl_library.cpp) with a small pool of handles that keep their
// connections between requests.
#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/wall_clock.h"
#include "base/secret.h"
#include "cloud/api_base.h"
#include "cloud/http_client.h"

namespace voxlet {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxIdleHandles = 4;

// curl's messages start with a capital; ours are lower-case phrases.
Error curlError(CURLcode code, const char* detail) {
  std::string msg = detail && *detail ? detail : curl_easy_strerror(code);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] + 32);
  return Error::make(msg);
}

}  // namespace

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(std::chrono::milliseconds overallTimeout);
  ~CurlClient() override;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Result<Response> send(const Ctx& ctx, const Request& req) override;

 private:
  // A multi handle holds the connection cache, so idle connections stay with
  // it between requests; the easy handle is reset and reused.
  struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    char errbuf[CURL_ERROR_SIZE];
    ~Handle() {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
    }
  };

  struct Transfer {
    Context* ctx = nullptr;
    bool head = false;
    Response res;
    bool stoppedForStatus = false;
    const std::function<void()>* onSending = nullptr;  // cleared once run
  };

  std::unique_ptr<Handle> acquire();
  void release(std::unique_ptr<Handle> h);

  static size_t onHeader(char* buf, size_t size, size_t n, void* user);
  static size_t onBody(char* buf, size_t size, size_t n, void* user);
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlockShare(CURL*, curl_lock_data data, void* user);

  // The share of DNS answers and TLS sessions, made by the first request: a
  // client that never sends loads no HTTP library.
  CURLSH* share();

  const std::chrono::milliseconds timeout_;
  std::once_flag shareOnce_;
  CURLSH* share_ = nullptr;
  std::mutex shareMu_[CURL_LOCK_DATA_LAST];

  std::mutex poolMu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by poolMu_; last in, first out
};

CurlClient::CurlClient(std::chrono::milliseconds overallTimeout) : timeout_(overallTimeout) {}

CURLSH* CurlClient::share() {
  std::call_once(shareOnce_, [this] {
    initCurl();
    share_ = curl_share_init();
    if (share_) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::lockShare);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::unlockShare);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  });
  return share_;
}

CurlClient::~CurlClient() {
  idle_.clear();  // every handle is back: requests hold the client alive
  if (share_) curl_share_cleanup(share_);
}

void CurlClient::lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<CurlClient*>(user)->shareMu_[data].lock();
}

void CurlClient::unlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<CurlClient*>(user)->shareMu_[data].unlock();
}

std::unique_ptr<CurlClient::Handle> CurlClient::acquire() {
  {
    std::lock_guard<std::mutex> lock(poolMu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->multi = curl_multi_init();
  h->easy = curl_easy_init();
  if (!h->multi || !h->easy) return nullptr;
  return h;
}

void CurlClient::release(std::unique_ptr<Handle> h) {
  std::lock_guard<std::mutex> lock(poolMu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  // Otherwise the handle and its connections close as `h` goes.
}

size_t CurlClient::onHeader(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(buf, len);
  if (line.starts_with("HTTP/")) {
    t->res.status = httpStatus(line);
  } else if ((line == "\r\n" || line == "\n") && !t->head && t->res.status >= 200 && t->res.status != 200) {
    // The body of a failed request is never read.
    t->stoppedForStatus = true;
    return 0;
  }
  return len;
}

size_t CurlClient::onBody(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = kBodyLimit + 1 - t->res.body.size();
  if (len >= room) {
    // One byte past the limit tells a value that runs on from one that ends.
    t->res.body.append(buf, room);
    t->res.overLimit = true;
    return 0;
  }
  t->res.body.append(buf, len);
  return len;
}

int CurlClient::onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
  auto* t = static_cast<Transfer*>(user);
  if (sent > 0 && t->onSending) {
    const std::function<void()>* run = t->onSending;
    t->onSending = nullptr;
    (*run)();
  }
  return t->ctx->done() ? 1 : 0;
}

Result<HttpClient::Response> CurlClient::send(const Ctx& ctx, const Request& req) {
  if (ctx->done()) return {HttpClient::Response{}, ctx->err()};

  long timeoutMs = static_cast<long>(timeout_.count());
  bool cappedByContext = false;
  if (auto deadline = ctx->deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
    if (left <= 0) return {HttpClient::Response{}, ctx->err().ok() ? errDeadlineExceeded() : ctx->err()};
    if (timeoutMs <= 0 || left < timeoutMs) {
      timeoutMs = static_cast<long>(left);
      cappedByContext = true;
    }
  }

  Result<ApiBase> base = checkedApiBase(req.base);
  if (!base.ok()) return {HttpClient::Response{}, base.err};
  std::string url = req.root ? base.value.root : base.value.url + req.path;

  CURLSH* sh = share();
  std::unique_ptr<Handle> h = acquire();
  if (!h) return {HttpClient::Response{}, Error::make("cannot create http handle")};
  CURL* e = h->easy;
  curl_easy_reset(e);
  h->errbuf[0] = '\0';

  Transfer t;
  t.ctx = ctx.get();
  t.head = req.head;
  if (req.onSending && *req.onSending) t.onSending = req.onSending;

  curl_slist* headers = nullptr;
  for (const auto& line : req.headers) headers = curl_slist_append(headers, line.c_str());
  // The list holds a copy of the key: wiped before it is freed.
  auto wipeAndFree = [](curl_slist* list) {
    for (curl_slist* l = list; l; l = l->next) wipeBytes(l->data, std::strlen(l->data));
    curl_slist_free_all(list);
  };
  std::unique_ptr<curl_slist, decltype(wipeAndFree)> headerGuard(headers, wipeAndFree);

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf);
  if (sh) curl_easy_setopt(e, CURLOPT_SHARE, sh);
  if (timeoutMs > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
  // A proxy would see a loopback request, key included, in the clear.
  if (base.value.loopback) curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (req.head) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlClient::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlClient::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlClient::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  if (curl_multi_add_handle(h->multi, e) != CURLM_OK) return {HttpClient::Response{}, Error::make("cannot start http request")};

  CURLcode result = CURLE_OK;
  bool finished = false;
  bool canceled = false;
  bool ended = false;  // by req.endsWhenReadable
  Error multiErr;
  curl_waitfd watched{};
  watched.fd = req.endsWhenReadable;
  watched.events = CURL_WAIT_POLLIN;
  const unsigned nWatched = req.endsWhenReadable >= 0 ? 1 : 0;
  {
    // Cancellation wakes the poll at once rather than at curl's next tick.
    CURLM* multi = h->multi;
    Context::Registration wake = ctx->onDone([multi] { curl_multi_wakeup(multi); });
    // curl's own time-out ends the transfer; the guard below only bounds the
    // loop should that ever fail.
    auto giveUp = SteadyClock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 24L * 3600 * 1000) + 5s;
    while (!finished) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(h->multi, &running);
      if (mc != CURLM_OK) {
        multiErr = Error::make(curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(h->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (ctx->done()) {
        canceled = true;
        break;
      }
      if (SteadyClock::now() > giveUp) {
        multiErr = Error::make("http request did not end");
        break;
      }
      watched.revents = 0;
      mc = curl_multi_poll(h->multi, nWatched ? &watched : nullptr, nWatched, 1000, nullptr);
      if (mc != CURLM_OK) {
        multiErr = Error::make(curl_multi_strerror(mc));
        break;
      }
      if (watched.revents) {
        ended = canceled = true;
        break;
      }
    }
  }
  // Removing an unfinished transfer closes its connection, so no half-read
  // response is left in the cache.
  curl_multi_remove_handle(h->multi, e);
  std::string detail = h->errbuf;
  // Nothing of this call (buffers, headers, callbacks' data) stays set in a
  // pooled handle; its connections do.
  curl_easy_reset(e);
  release(std::move(h));

  if (canceled) return {HttpClient::Response{}, ended ? errCanceled() : ctx->err()};
  if (!multiErr.ok()) return {HttpClient::Response{}, ctx->done() ? ctx->err() : multiErr};
  if (result == CURLE_WRITE_ERROR && (t.stoppedForStatus || t.res.overLimit)) result = CURLE_OK;
  if (result != CURLE_OK) {
    if (ctx->done()) return {HttpClient::Response{}, ctx->err()};
    if (result == CURLE_OPERATION_TIMEDOUT && cappedByContext) {
      // curl's clock may run a hair ahead of the context's.
      if (auto deadline = ctx->deadline()) ctx->waitUntil(*deadline + 50ms);
      if (ctx->done()) return {HttpClient::Response{}, ctx->err()};
    }
    return {HttpClient::Response{}, curlError(result, detail.c_str())};
  }
  return {std::move(t.res), Error()};
}

std::shared_ptr<HttpClient> newCurlClient(std::chrono::milliseconds overallTimeout) {
  return std::make_shared<CurlClient>(overallTimeout);
}

int httpStatus(std::string_view line) {
  if (!line.starts_with("HTTP/")) return 0;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  // Exactly three digits: a fourth one is no status code at all.
  if (line.size() > sp + 4 && line[sp + 4] != ' ' && line[sp + 4] != '\r' && line[sp + 4] != '\n') return 0;
  return code < 100 ? 0 : code;
}

}  // namespace voxlet
