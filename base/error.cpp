#include "base/error.h"

#include <cstring>

namespace voxlet {

Error Error::make(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message)}));
}

Error Error::fromErrno(std::string_view what, int errno_value) {
  std::string m(what);
  m += ": ";
  m += std::strerror(errno_value);
  return make(std::move(m));
}

const std::string& Error::message() const {
  static const std::string none;
  static const std::string unknown = "unknown error";
  if (!rep_) return none;
  return rep_->message.empty() ? unknown : rep_->message;
}

Error Error::fixed(const char* message) { return make(message); }

const Error& errEnglishOnly() {
  static const Error* e = new Error(Error::fixed("local mode supports English only"));  // never destroyed: tasks may outlive exit
  return *e;
}

const Error& errLocalUnavailable() {
  static const Error* e = new Error(Error::fixed("local recognizer unavailable"));  // never destroyed: tasks may outlive exit
  return *e;
}

const Error& errCanceled() {
  static const Error* e = new Error(Error::fixed("context canceled"));  // never destroyed: tasks may outlive exit
  return *e;
}

const Error& errDeadlineExceeded() {
  static const Error* e = new Error(Error::fixed("context deadline exceeded"));  // never destroyed: tasks may outlive exit
  return *e;
}

}  // namespace voxlet
