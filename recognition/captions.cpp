#include "recognition/captions.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/json.h"
#include "base/text.h"
#include "recognition/localpack.h"

extern const char kCaptionProgram[];
extern const std::size_t kCaptionProgram_size;

namespace voxlet {

Decoder::~Decoder() { close(); }

void Decoder::close() {
  if (!child_) return;
  deadline_->cancel();
  child_->closeStdin();
  child_->wait();
  child_.reset();
}

Result<std::unique_ptr<Decoder>> newDecoder(const Ctx& ctx) {
  if (!localReady()) return {nullptr, errLocalUnavailable()};
  Ctx deadline = Context::withTimeout(ctx, kDecoderDeadline);
  const std::string dir = localDir();
  ProcessSpec cmd({dir + "/venv/bin/python", "-I", "-c", std::string(kCaptionProgram, kCaptionProgram_size),
                   dir + "/model"},
                  {"OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1", "LC_ALL=C.UTF-8"});
  // No parent-death signal: the request thread that starts the child ends
  // long before the preview does. The child ends on its own when our end of
  // its input closes, which also happens when this process dies.
  auto child = Child::start(deadline, cmd, Child::Pipes{true, true});
  if (!child.ok()) {
    deadline->cancel();
    return {nullptr, child.err};
  }
  return {std::unique_ptr<Decoder>(new Decoder(std::move(child.value), std::move(deadline))), Error()};
}

namespace {

// Waits for `events` on `fd` in short slices, so that the end of `ctx` is
// seen within one of them.
Error waitFor(int fd, short events, const Ctx& ctx) {
  for (;;) {
    if (Error e = ctx->err()) return e;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, 50);
    if (r < 0 && errno != EINTR) return Error::fromErrno("poll caption pipe", errno);
    if (r > 0) return Error();
  }
}

Error writeFrame(int fd, std::string_view bytes, const Ctx& ctx) {
  while (!bytes.empty()) {
    if (Error e = waitFor(fd, POLLOUT, ctx)) return e;
    ssize_t n = ::write(fd, bytes.data(), std::min<size_t>(bytes.size(), 4096));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Error::fromErrno("write caption frame", errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

Result<std::string> Decoder::read(const Ctx& ctx, std::string_view pcm) {
  if (!child_) return {"", Error::make("decoder closed")};
  const uint32_t n = static_cast<uint32_t>(pcm.size());
  const char header[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 24)};
  if (Error e = writeFrame(child_->stdinFd(), std::string_view(header, sizeof header), ctx)) return {"", e};
  if (Error e = writeFrame(child_->stdinFd(), pcm, ctx)) return {"", e};

  size_t eol;
  while ((eol = pending_.find('\n')) == std::string::npos) {
    if (Error e = waitFor(child_->stdoutFd(), POLLIN, ctx)) return {"", e};
    char buf[4096];
    ssize_t got = ::read(child_->stdoutFd(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {"", Error::fromErrno("read caption reply", errno)};
    if (got == 0) return {"", Error::make("unexpected EOF")};
    pending_.append(buf, static_cast<size_t>(got));
  }
  std::string line = pending_.substr(0, eol);
  pending_.erase(0, eol + 1);
  auto parsed = parseJson(line);
  if (!parsed.ok()) return {"", parsed.err};
  if (!parsed.value.is_string()) return {"", Error::make("caption reply is not a string")};
  return {clean(parsed.value.get<std::string>()), Error()};
}

Captions::Captions(std::chrono::milliseconds idle) : idle_(idle), timerTask_([this] { timerLoop(); }) {}

Captions::~Captions() {
  {
    std::unique_lock lock(mu_);
    turnCv_.wait(lock, [&] { return !busy_; });
    quit_ = true;
    stop();
  }
  cv_.notify_all();
  timerTask_.join();
}

void Captions::stop() {
  timerStopped_ = true;
  if (worker_) {
    worker_->close();
    worker_.reset();
  }
  id_.clear();
}

pid_t Captions::workerPid() {
  std::lock_guard lock(mu_);
  return worker_ ? worker_->pid() : -1;
}

Result<std::string> Captions::read(const Ctx& ctx, std::string_view id, std::string_view pcm) {
  std::unique_lock lock(mu_);
  if (id.empty() || id.size() > kMaxPreviewId || pcm.size() % 2 != 0 || pcm.size() > kMaxPreviewPcm)
    return {"", errLocalUnavailable()};
  // The frame before this one may take long (a decoder that hangs until
  // its deadline); a caller that leaves stops waiting for it.
  while (busy_) {
    if (Error e = ctx->err()) return {"", e};
    turnCv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (pcm.empty()) {
    if (worker_ && id == id_) stop();
    return {"", Error()};
  }
  if (worker_ && id != id_) return {"", Error::make("another live preview is open")};
  if (!worker_) {
    // Only the deadline bounds the process, never the request that started it.
    auto started = newDecoder(Context::background());
    if (!started.ok()) return {"", started.err};
    worker_ = std::move(started.value);
    id_ = std::string(id);
  }
  timerStopped_ = true;
  busy_ = true;
  Decoder* worker = worker_.get();
  lock.unlock();
  Result<std::string> draft = worker->read(ctx, pcm);
  lock.lock();
  busy_ = false;
  turnCv_.notify_all();
  if (!draft.ok()) {
    stop();
    return {"", draft.err};
  }
  timer_ = nextTimer_++;
  fireAt_ = SteadyClock::now() + idle_;
  timerStopped_ = false;
  lock.unlock();
  cv_.notify_all();
  return draft;
}

void Captions::timerLoop() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (timerStopped_) {
      cv_.wait(lock);
      continue;
    }
    const uint64_t armed = timer_;
    const SteadyClock::time_point at = fireAt_;
    cv_.wait_until(lock, at);
    // Only the timer that was armed when we began waiting may fire, and only
    // once its time has come; a frame in between armed a new one.
    if (!quit_ && !timerStopped_ && timer_ == armed && SteadyClock::now() >= at) stop();
  }
}

}  // namespace voxlet
