// Starting threads without letting a refused thread take the process down.
//
// std::thread throws when the system will not give another thread (EAGAIN at
// the process or user limit); uncaught, that ends the whole daemon with
// std::terminate. These helpers turn the refusal into a plain failure that
// the caller reports as its task's outcome.
#pragma once

#include <functional>
#include <thread>

namespace voxlet {

// Runs `fn` on a new detached thread. False, and `fn` never runs, when no
// thread could be started. Any thread.
[[nodiscard]] bool startDetached(std::function<void()> fn);

// Runs `fn` on a new thread stored in `into` (which must not be joinable).
// False, `into` left empty and `fn` never run, when no thread could be
// started. Any thread.
[[nodiscard]] bool startJoinable(std::thread& into, std::function<void()> fn);

}  // namespace voxlet
