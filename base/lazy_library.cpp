/*
 * Tries the names in order once, keeps the first handle, and answers null without one.
 */
#include "base/lazy_library.h"

#include <dlfcn.h>

namespace voxlet {

void* LazyLibrary::symbol(const char* name) {
  std::call_once(once_, [this] {
    for (const char* n : names_) {
      if ((handle_ = ::dlopen(n, RTLD_NOW | RTLD_LOCAL))) break;
    }
  });
  return handle_ ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace voxlet
