#include "recognition/cloud.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "base/clock.h"
#include "base/text.h"
#include "base/unicode.h"
#include "recognition/audio.h"
#include "recognition/http_client.h"
#include "store/settings.h"

namespace voxlet {

namespace {

using namespace std::chrono_literals;

constexpr auto kWarmDeadline = 1500ms;
constexpr size_t kMaxHintChars = 100;
constexpr size_t kMaxIdleHandles = 4;
constexpr const char* kDefaultBase = "https://api.groq.com/openai/v1/";
constexpr const char* kRefused = "cloud processing disabled or missing key";

constexpr const char* kEnglishHints =
    "Linux kernel, kernel panic, initramfs, GRUB, dmesg, journalctl, pacman, TCP port, localhost, HTTP "
    "status, IP address, PipeWire, Hyprland, Omarchy, Groq Whisper Turbo, OpenAI, Codex, GitHub, CLI, API, "
    "T3 Code, Chrome, WhatsApp, Wayland, TypeScript, Python, JavaScript, Docker, Kubernetes, Vercel, "
    "PostgreSQL, systemd, Bash, C++, Rust, Go. ";
constexpr const char* kMixedHints =
    "தமிழ், English, சரி, பண்ணுங்க, code, Linux kernel, GitHub, API, Hyprland, deploy, server. ";
constexpr const char* kLanguageCodes =
    "af am ar as az ba be bg bn bo br bs ca cs cy da de el en es et eu fa fi fo fr gl gu ha he hi hr ht hu hy "
    "id is it ja jw ka kk km kn ko la lb ln lo lt lv mg mi mk ml mn mr ms mt my ne nl nn no oc pa pl ps pt ro "
    "ru sa sd si sk sl sn so sq sr su sv sw ta te tg th tk tl tr tt uk ur uz vi yi yo zh";

// curl's messages start with a capital; ours are lower-case phrases.
Error curlError(CURLcode code, const char* detail) {
  std::string msg = detail && *detail ? detail : curl_easy_strerror(code);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] + 32);
  return Error::make(msg);
}

// Dotted-quad 127.a.b.c, each part a plain decimal number up to 255 with no
// leading zero: "127.0.0.080" is no IPv4 address to the resolver, which
// would then look it up as a name, anywhere.
bool loopbackIPv4(std::string_view host) {
  int parts = 0;
  size_t i = 0;
  int first = -1;
  while (i <= host.size()) {
    size_t j = i;
    int value = 0;
    while (j < host.size() && host[j] >= '0' && host[j] <= '9' && j - i < 3) value = value * 10 + (host[j++] - '0');
    if (j == i || value > 255 || (host[i] == '0' && j - i > 1)) return false;
    if (parts == 0) first = value;
    ++parts;
    if (j == host.size()) break;
    if (host[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

bool loopbackHost(std::string_view host) {
  return equalFoldAscii(host, "localhost") || host == "[::1]" || loopbackIPv4(host);
}

std::string urlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

// The parts of a checked API base.
struct Base {
  std::string url;   // ends with '/'
  std::string root;  // scheme://host[:port]/
  bool loopback = false;
};

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<Base> parseBase(const std::string& raw) {
  const Error bad = Error::make("api base must be https, or plain http to a loopback host");

  initCurl();
  CURLU* u = curl_url();
  if (!u) return {Base{}, Error::make("out of memory")};
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, curl_url_cleanup);
  if (curl_url_set(u, CURLUPART_URL, raw.c_str(), 0) != CURLUE_OK) return {Base{}, bad};
  // Credentials in the address would travel beside ours; a query or fragment
  // would swallow the path appended below.
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    if (!urlPart(u, part).empty()) return {Base{}, bad};
  std::string scheme = urlPart(u, CURLUPART_SCHEME);
  std::string host = urlPart(u, CURLUPART_HOST);
  if (host.empty()) return {Base{}, bad};
  bool loopback = loopbackHost(host);
  if (scheme != "https" && !(scheme == "http" && loopback)) return {Base{}, bad};

  Base b;
  b.url = raw;
  b.root = scheme + "://" + host;
  std::string port = urlPart(u, CURLUPART_PORT);
  if (!port.empty()) b.root += ":" + port;
  b.root += "/";
  b.loopback = loopback;
  return {std::move(b), Error()};
}

// The API base that `value` names (empty: the default), ending in '/'.
std::string rawBase(std::string_view value) {
  std::string raw = value.empty() ? std::string(kDefaultBase) : std::string(value);
  if (raw.back() != '/') raw.push_back('/');
  return raw;
}

// The API base as the environment sets it now, ending in '/'; the one place
// that reads it.
std::string rawBase() {
  const char* env = std::getenv("VOXLET_API_BASE");
  return rawBase(env ? std::string_view(env) : std::string_view());
}

// An API base checked, parsed only when it differs from the last one seen.
Result<Base> checkedBase(const std::string& raw) {
  struct Seen {
    std::mutex mu;
    std::string raw;                  // guarded by mu
    Result<Base> parsed{Base{}, {}};  // guarded by mu
  };
  // Never destroyed: a detached warm-up may still ask while the process ends.
  static Seen* const seen = new Seen;
  {
    std::lock_guard lock(seen->mu);
    if (!seen->raw.empty() && raw == seen->raw) return seen->parsed;
  }
  Result<Base> parsed = parseBase(raw);
  std::lock_guard lock(seen->mu);
  seen->raw = raw;
  seen->parsed = parsed;
  return parsed;
}

// The reason post and warm do nothing, if any.
bool refused(const Groq& g) { return g.key.empty() || setting("engine") == "offline"; }

}  // namespace

// ---------------------------------------------------------------------------
// The client in this process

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
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return {HttpClient::Response{}, ctx->err().ok() ? errDeadlineExceeded() : ctx->err()};
    if (timeoutMs <= 0 || left < timeoutMs) {
      timeoutMs = static_cast<long>(left);
      cappedByContext = true;
    }
  }

  Result<Base> base = checkedBase(req.base);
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
    auto giveUp = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 24L * 3600 * 1000) + 5s;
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
      if (Clock::now() > giveUp) {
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

Groq newGroq(Secret key, std::chrono::milliseconds overallTimeout) {
  return Groq{std::move(key), newCurlClient(overallTimeout), std::make_shared<CloudGate>()};
}

// ---------------------------------------------------------------------------
// Requests

Result<std::string> apiBase() { return apiBaseOf(rawBase()); }

Result<std::string> apiBaseOf(std::string_view value) {
  Result<Base> b = checkedBase(rawBase(value));
  return {std::move(b.value.url), b.err};
}

namespace {

bool numberChar(char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

// The first JSON value of a body read through the limit.
Error decodeLimited(const HttpClient::Response& res, Json& dest) {
  std::string_view body = res.body;
  if (res.overLimit) body = body.substr(0, kBodyLimit);
  Result<Json> parsed = parseFirstJson(body);
  if (!parsed.ok()) return parsed.err;
  // Objects, arrays, strings and literals cannot end at the cut unless they
  // are whole; a number can, so look at the byte after it.
  if (res.overLimit && parsed.value.is_number() && numberChar(res.body[kBodyLimit]))
    return Error::make("invalid json: value does not end within 1 MiB");
  dest = std::move(parsed.value);
  return Error();
}

// Decoding into a record: a member may be absent or null; one of another type
// is an error, as is a body that is neither an object nor null.
Error expectObject(const Json& j, const char* what) {
  if (j.is_null() || j.is_object()) return Error();
  return Error::make(std::string("json: ") + what + " is not an object");
}

}  // namespace

namespace {

// post, once the caller has seen that the cloud may be used.
Error postUnchecked(const Groq& g, const Ctx& ctx, std::string_view path, std::string_view contentType,
                    std::string_view body, Json& dest, const std::function<void()>* onSending = nullptr) {
  if (!g.client) return Error::make("no http client");
  HttpClient::Request req;
  req.base = rawBase();
  req.path = std::string(path);
  std::string authorization = "Authorization: Bearer ";
  authorization.reserve(authorization.size() + g.key.view().size());
  authorization.append(g.key.view());
  // Moved in, not listed: a braced list would be copied from, and its own
  // copy of the key freed unwiped.
  req.headers.reserve(4);
  req.headers.push_back(std::move(authorization));
  req.headers.push_back("Content-Type: " + std::string(contentType));
  // curl's own headers that HTTP does not require.
  req.headers.push_back("Accept:");
  req.headers.push_back("Expect:");
  req.body = body;
  req.onSending = onSending;
  Result<HttpClient::Response> res = g.client->send(ctx, req);
  wipe(req.headers[0]);
  if (!res.ok()) return res.err;
  if (res.value.status != 200) return Error::make("Groq HTTP " + std::to_string(res.value.status));
  return decodeLimited(res.value, dest);
}

}  // namespace

Error post(const Groq& g, const Ctx& ctx, std::string_view path, std::string_view contentType,
           std::string_view body, Json& dest) {
  if (refused(g)) return Error::make(kRefused);
  return postUnchecked(g, ctx, path, contentType, body, dest);
}

namespace {

// From the kernel's generator: each dictation runs on a new thread, where a
// user-space generator would first have to be set up and seeded.
Result<std::string> randomBoundary() {
  Result<std::string> b = randomHex(16);
  if (!b.ok()) return {"", Error::make("no random source for the form boundary")};
  return b;
}

struct FormField {
  std::string name;
  std::string value;
};

// A multipart/form-data body: the plain fields, then the file part.
Result<std::string> buildForm(const std::vector<FormField>& fields, const Upload& file, std::string& boundary) {
  auto occurs = [&](const std::string& b) {
    if (file.bytes.find(b) != std::string::npos || file.name.find(b) != std::string::npos) return true;
    for (const auto& f : fields)
      if (f.value.find(b) != std::string::npos) return true;
    return false;
  };
  // 128 random bits practically never occur in the content; a few draws
  // settle it.
  boundary.clear();
  for (int attempt = 0; attempt < 8 && boundary.empty(); ++attempt) {
    Result<std::string> b = randomBoundary();
    if (!b.ok()) return {"", b.err};
    if (!occurs(b.value)) boundary = std::move(b.value);
  }
  if (boundary.empty()) return {"", Error::make("no form boundary free of the content")};

  std::string out;
  size_t size = file.bytes.size() + 256;
  for (const auto& f : fields) size += f.value.size() + 128;
  out.reserve(size);
  for (const auto& f : fields) {
    out += "--" + boundary + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + f.name + "\"\r\n\r\n";
    out += f.value;
    out += "\r\n";
  }
  out += "--" + boundary + "\r\n";
  out += "Content-Disposition: form-data; name=\"file\"; filename=\"" + file.name + "\"\r\n";
  out += "Content-Type: application/octet-stream\r\n\r\n";
  out += file.bytes;
  out += "\r\n--" + boundary + "--\r\n";
  return {std::move(out), Error()};
}

}  // namespace

namespace {

Result<std::string> transcriptOf(const Json& reply) {
  if (Error e = expectObject(reply, "transcription"); e) return {"", e};
  std::string text;
  if (Error e = readMember(reply, "text", text); e) return {"", e};
  return {clean(text), Error()};
}

}  // namespace

Result<std::string> hear(const Groq& g, const Ctx& ctx, std::string_view clip,
                         const std::function<void()>& onSending, const std::optional<std::string>& languageGiven) {
  // The same refusal post gives, before spending time on the encoding.
  if (refused(g)) return {"", Error::make(kRefused)};
  if (ctx->done()) return {"", ctx->err()};

  std::vector<FormField> fields;
  fields.push_back({"model", setting("quality") == "precise" ? "whisper-large-v3" : "whisper-large-v3-turbo"});
  fields.push_back({"temperature", "0"});
  std::string language = languageGiven ? *languageGiven : setting("language");
  std::string hint = recognitionHint(language);
  if (!hint.empty()) fields.push_back({"prompt", hint});
  if (validLanguage(language)) fields.push_back({"language", language});

  Upload upload = uploadAudio(ctx, trimEdges(clip));
  std::string boundary;
  Result<std::string> form = buildForm(fields, upload, boundary);
  if (!form.ok()) return {"", form.err};

  Json reply;
  // Refusal was checked above.
  Error err = postUnchecked(g, ctx, "audio/transcriptions", "multipart/form-data; boundary=" + boundary,
                            form.value, reply, &onSending);
  if (err) return {"", err};
  return transcriptOf(reply);
}

Result<std::string> transcriptFromBody(std::string_view body) {
  HttpClient::Response res;
  res.overLimit = body.size() > kBodyLimit;
  res.body = std::string(body.substr(0, kBodyLimit + 1));
  Json reply;
  if (Error err = decodeLimited(res, reply)) return {"", err};
  return transcriptOf(reply);
}

void warm(const Groq& g, const Ctx& ctx) {
  if (setting("engine") == "fallback" && cooling(g)) return;
  if (refused(g) || !g.client) return;
  Ctx deadline = Context::withTimeout(ctx, kWarmDeadline);
  HttpClient::Request req;
  req.base = rawBase();
  req.root = true;
  req.head = true;
  req.headers = {"Accept:"};
  (void)g.client->send(deadline, req);
  deadline->cancel();
}

bool cooling(const Groq& g) {
  if (!g.gate) return false;
  return unixMillis() < g.gate->retryAt.load();
}

std::string recognitionHint(std::string_view language) {
  std::string user = clean(setting("hints.txt"));
  if (runeCount(user) > kMaxHintChars) user.clear();
  if (language == "mix") return std::string(trimSpace(std::string(kMixedHints) + user));
  if (language.empty() || language == "auto" || language == "en")
    return std::string(trimSpace(std::string(kEnglishHints) + user));
  return user;
}

bool validLanguage(std::string_view code) {
  static const std::unordered_set<std::string_view> kCodes = [] {
    std::unordered_set<std::string_view> codes;
    for (std::string_view c : fields(kLanguageCodes)) codes.insert(c);
    return codes;
  }();
  return code.size() == 2 && kCodes.count(code) > 0;
}

std::vector<std::string> languageCodes() {
  std::vector<std::string> codes;
  for (std::string_view c : fields(kLanguageCodes)) codes.emplace_back(c);
  return codes;
}

std::string chatRequestBody(std::string_view instruction, std::string_view input) {
  auto message = [](std::string_view content, const char* role) {
    Json m = Json::object();
    m["content"] = std::string(content);
    m["role"] = role;
    return m;
  };
  Json body = Json::object();
  body["include_reasoning"] = false;
  body["messages"] = Json::array({message(instruction, "system"), message(input, "user")});
  body["model"] = "openai/gpt-oss-20b";
  body["reasoning_effort"] = "low";
  body["temperature"] = 0;
  return dumpJson(body);
}

namespace {

struct ChatChoice {
  std::string content;
  std::string finish;
};

Error decodeChat(const Json& reply, std::vector<ChatChoice>& choices) {
  if (Error e = expectObject(reply, "chat reply"); e) return e;
  const Json* list = findMember(reply, "choices");
  if (!list || list->is_null()) return Error();
  if (!list->is_array()) return Error::make("json: member \"choices\" is not an array");
  for (const Json& item : *list) {
    ChatChoice c;
    if (Error e = expectObject(item, "choice"); e) return e;
    if (const Json* msg = findMember(item, "message")) {
      if (Error e = expectObject(*msg, "message"); e) return e;
      if (Error e = readMember(*msg, "content", c.content); e) return e;
    }
    if (Error e = readMember(item, "finish_reason", c.finish); e) return e;
    choices.push_back(std::move(c));
  }
  return Error();
}

Result<std::string> chatTextOf(const Json& reply) {
  std::vector<ChatChoice> choices;
  if (Error err = decodeChat(reply, choices); err) return {"", err};
  if (choices.empty()) return {"", Error::make("chat reply without choices")};
  if (choices[0].finish != "stop")
    return {"", Error::make("chat reply cut short (finish reason \"" + choices[0].finish + "\")")};
  return {std::string(trimSpace(choices[0].content)), Error()};
}

}  // namespace

Result<std::string> chat(const Groq& g, const Ctx& ctx, std::string_view instruction, std::string_view input) {
  Json reply;
  if (Error err = post(g, ctx, "chat/completions", "application/json", chatRequestBody(instruction, input), reply); err)
    return {"", err};
  return chatTextOf(reply);
}

Result<std::string> chatTextFromBody(std::string_view body) {
  HttpClient::Response res;
  res.overLimit = body.size() > kBodyLimit;
  res.body = std::string(body.substr(0, kBodyLimit + 1));
  Json reply;
  if (Error err = decodeLimited(res, reply)) return {"", err};
  return chatTextOf(reply);
}

}  // namespace voxlet
