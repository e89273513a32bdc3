// The one error type of the code base: cheap when fine, a short lower-case
// message when not. Two fixed errors are compared by identity, never by text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace voxlet {

class Error {
 public:
  Error() = default;  // no error

  // A plain error carrying `message`. An empty message still counts as an
  // error ("unknown error" is reported for it).
  static Error make(std::string message);

  // The error for a failed system call: "`what`: strerror(errno_value)".
  static Error fromErrno(std::string_view what, int errno_value);

  bool ok() const { return !rep_; }
  explicit operator bool() const { return static_cast<bool>(rep_); }  // true on error
  const std::string& message() const;

  // Identity: true when both are the very same fixed error (or both fine).
  bool is(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;

  friend const Error& errEnglishOnly();
  friend const Error& errLocalUnavailable();
  friend const Error& errCanceled();
  friend const Error& errDeadlineExceeded();
  static Error fixed(const char* message);
};

// "local mode supports English only"
const Error& errEnglishOnly();
// "local recognizer unavailable"
const Error& errLocalUnavailable();
// The two ways a context ends: "context canceled", "context deadline exceeded".
const Error& errCanceled();
const Error& errDeadlineExceeded();

// A value beside an error. `value` is meaningful only when `err` is fine,
// unless the function says otherwise.
template <class T>
struct Result {
  T value{};
  Error err;
  bool ok() const { return err.ok(); }
};

}  // namespace voxlet
