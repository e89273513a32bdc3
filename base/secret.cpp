/*
 * Zeroes key bytes before their memory is freed: a Secret's single heap copy belongs to a
 * shared_ptr whose deleter wipes it first. obtainKey tries the environment, then a child process,
 * wiping each source once it has been copied. randomHex shares no state with the rest.
 */
#include "base/secret.h"

#include <string.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "base/process.h"
#include "base/text.h"

namespace voxlet {

void wipeBytes(void* data, size_t size) {
  if (data && size) ::explicit_bzero(data, size);
}

Result<std::string> randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop resumes at `got`
  // until the buffer is full.
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", Error::fromErrno("getrandom", errno)};
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes);
  // High nibble first: 0x3f gives '3', then 'f'.
  for (unsigned char b : raw) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return {std::move(hex), Error()};
}

void wipe(std::string& s) {
  // The bytes past size() may hold an earlier, longer value.
  wipeBytes(s.data(), s.capacity());
  s.clear();
}

namespace {

struct WipingDelete {
  void operator()(const std::string* s) const {
    wipe(*const_cast<std::string*>(s));
    delete s;
  }
};

}  // namespace

Secret::Secret(std::string value) {
  // A fresh buffer of exactly the right size: moving could keep the
  // source's short-string buffer, which the caller then frees unwiped.
  auto* held = new std::string(value.data(), value.size());
  wipe(value);
  value_ = std::shared_ptr<const std::string>(held, WipingDelete());
}

Result<Secret> obtainKey() {
  char* env = std::getenv("GROQ_API_KEY");
  // getenv points into the environment itself, so the value is copied out before it is zeroed
  // there.
  std::string key = env ? env : "";
  if (env) wipeBytes(env, key.size());
  ::unsetenv("GROQ_API_KEY");
  if (!key.empty()) return {Secret(std::move(key)), Error()};
  ProcessResult looked =
      runProcess(Context::background(), {{"secret-tool", "lookup", "application", "groq-dictation", "provider", "groq"}});
  // trimSpace returns a view into looked.output, so it is copied before that buffer is wiped.
  Secret found(std::string(trimSpace(looked.output)));
  wipe(looked.output);
  return {std::move(found), looked.err};
}

}  // namespace voxlet
