// A shared library loaded on first use rather than when the program starts.
//
// Some libraries cost every run of the program at start-up, whether it
// needs them or not: libcurl brings some thirty libraries with it (TLS,
// HTTP/2, LDAP, Kerberos, ...), and libcrypto runs its initialisation as it
// is loaded. A client run such as `voxlet status` needs neither. Such a
// library is not linked; a source file defines the few functions we call,
// with the library's own names and signatures (from its headers), and each
// forwards to the library loaded here with dlopen. When the library is
// missing, each function fails the way the library reports failures (null,
// 0, an error code), which the callers handle.
//
//   LazyLibrary lib("libfoo.so.1", "libfoo.so");
//   int foo_do(int x) {
//     static const auto fn = lib.function<decltype(&foo_do)>("foo_do");
//     return fn ? fn(x) : -1;
//   }
#pragma once

#include <mutex>

namespace voxlet {

class LazyLibrary {
 public:
  // The names to try, in order: the versioned one, then any other (string
  // literals; they are read on first use).
  LazyLibrary(const char* name, const char* otherName) : names_{name, otherName} {}

  // The library's function `name`, or null when the library or the function
  // is missing. The first call loads the library (from whichever thread gets
  // there first); it stays loaded for the life of the process.
  template <class F>
  F function(const char* name) {
    return reinterpret_cast<F>(symbol(name));
  }

 private:
  void* symbol(const char* name);

  const char* names_[2];
  std::once_flag once_;
  void* handle_ = nullptr;
};

}  // namespace voxlet
