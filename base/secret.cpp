#include "base/secret.h"

#include <string.h>

namespace voxlet {

void wipeBytes(void* data, size_t size) {
  if (data && size) ::explicit_bzero(data, size);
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

}  // namespace voxlet
