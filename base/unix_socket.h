// Local stream sockets: a listener only this user can reach, a connection
// to one, and the check of who is at the other end.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace voxlet {

// Listens on `path` with room for `backlog` waiting connections; whatever
// file was at `path` is removed first. The socket file is created with mode
// 0600 and never has a wider one, not even for an instant: no other user can
// connect in a gap before a chmod. The listener is non-blocking and
// close-on-exec. A failed bind or listen reads "listen unix <path>: <reason>".
//
// The mode is set through the process's umask around bind, so a file another
// thread creates at that very moment is made without group and other
// permissions (never with wider ones).
Result<Fd> listenPrivate(const std::string& path, int backlog);

// One attempt to connect to the listener at `path`: a close-on-exec stream
// socket, non-blocking with `nonBlocking`. A failed connect reads "dial unix
// <path>: <reason>"; `errnum`, when given, receives the failed call's errno
// (ENAMETOOLONG for a path that makes no address), so that a caller
// can tell "nobody listens" (ENOENT, ECONNREFUSED) from "busy" (EAGAIN).
Result<Fd> connectUnix(const std::string& path, bool nonBlocking = false, int* errnum = nullptr);

// True when the process at the other end of the connected socket `fd` runs
// as this process's user; false for any other user or when that cannot be
// told.
bool samePeerUser(int fd);

}  // namespace voxlet
