/*
 * Both helpers turn std::system_error from the std::thread constructor into false; an exception
 * thrown by `fn` itself is not caught here.
 */
#include "base/task.h"

#include <system_error>

namespace voxlet {

bool startDetached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool startJoinable(std::thread& into, std::function<void()> fn) {
  try {
    into = std::thread(std::move(fn));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace voxlet
