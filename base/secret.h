// Secrets in memory: one copy of a key shared by every value that carries
// it, and bytes wiped before their memory is given back.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace voxlet {

// Overwrites every byte of `s` (its whole capacity) with zeros, in a way the
// compiler cannot drop, and leaves it empty.
void wipe(std::string& s);

// Overwrites `size` bytes at `data` with zeros, in a way the compiler cannot
// drop.
void wipeBytes(void* data, size_t size);

// `bytes` bytes from the kernel's secure random source, as 2 * `bytes`
// lower-case hex digits. Fails only when the kernel has no such source. Any
// thread; no set-up per thread.
Result<std::string> randomHex(size_t bytes);

// An immutable secret (an API key). Copies share one buffer, which is wiped
// when the last copy goes; nothing else of it stays in memory. Any thread.
class Secret {
 public:
  Secret() = default;
  // Takes the bytes over and wipes `value`.
  Secret(std::string value);  // NOLINT: implicit, a key is given as a string
  Secret(const char* value) : Secret(std::string(value)) {}  // NOLINT

  bool empty() const { return !value_ || value_->empty(); }
  std::string_view view() const { return value_ ? std::string_view(*value_) : std::string_view(); }
  // True when both share the same buffer (tests of the single copy).
  bool sameBufferAs(const Secret& other) const { return value_ == other.value_; }

 private:
  std::shared_ptr<const std::string> value_;
};

// The cloud API key as a command finds it at start: the value of
// GROQ_API_KEY, which is then removed from the environment (always, set or
// not) and wiped where it stood (/proc/PID/environ shows the environment the
// process started with), or, when that is empty, the desktop keyring entry
// ("secret-tool lookup application groq-dictation provider groq", no
// deadline) with white space trimmed. A failed lookup is the error, with
// whatever key it printed. Every buffer that held the key on the way is
// wiped. Call it before starting any thread that reads the environment.
Result<Secret> obtainKey();

}  // namespace voxlet
