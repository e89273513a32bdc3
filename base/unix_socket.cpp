#include "base/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace voxlet {

namespace {

// The address of `path`; the reason it has none when it is empty (that would
// name an abstract socket instead of a file) or too long.
const char* addressOf(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.empty()) return "no path";
  if (path.size() >= sizeof addr.sun_path) return "path too long";
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return nullptr;
}

}  // namespace

Result<Fd> listenPrivate(const std::string& path, int backlog) {
  sockaddr_un addr;
  if (const char* why = addressOf(path, addr)) return {Fd(), Error::make("listen unix " + path + ": " + why)};
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return {Fd(), Error::fromErrno("socket", errno)};
  ::unlink(path.c_str());
  // The socket file is born private: no moment in which another user could
  // connect before the chmod. The chmod stays for a directory whose default
  // ACL overrides the umask.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int bindErr = errno;
  ::umask(old);
  if (rc != 0) return {Fd(), Error::fromErrno("listen unix " + path, bindErr)};
  if (::chmod(path.c_str(), 0600) != 0) return {Fd(), Error::fromErrno("chmod " + path, errno)};
  if (::listen(fd.get(), backlog) != 0) return {Fd(), Error::fromErrno("listen unix " + path, errno)};
  return {std::move(fd), Error()};
}

// Hot: on the path of every client command; see voxlet::run.
[[gnu::hot]] Result<Fd> connectUnix(const std::string& path, bool nonBlocking, int* errnum) {
  sockaddr_un addr;
  if (const char* why = addressOf(path, addr)) {
    if (errnum) *errnum = ENAMETOOLONG;
    return {Fd(), Error::make("dial unix " + path + ": " + why)};
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
  if (!fd.valid()) {
    if (errnum) *errnum = errno;
    return {Fd(), Error::fromErrno("socket", errno)};
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    if (errnum) *errnum = err;
    return {Fd(), Error::fromErrno("dial unix " + path, err)};
  }
  if (errnum) *errnum = 0;
  return {std::move(fd), Error()};
}

bool samePeerUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace voxlet
