#include "store/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fd.h"
#include "base/paths.h"
#include "base/text.h"

namespace voxlet {

std::string settingsDir() {
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    if (xdg[0] != '/') return "";
    base = xdg;
  } else {
    std::string home = homeDir();
    if (home.empty()) return "";
    base = joinPath(home, ".config");
  }
  return joinPath(base, "voxlet");
}

std::string config(std::string_view key) {
  std::string dir = settingsDir();
  if (dir.empty()) return "";
  return joinPath(dir, std::string(key));
}

Result<std::string> readFile(const std::string& path) {
  // Non-blocking, so that a FIFO in the way cannot hold the caller.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return {"", Error::fromErrno("open " + path, errno)};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {"", Error::fromErrno("stat " + path, errno)};
  // A device such as /dev/zero never ends; only plain files are settings.
  if (!S_ISREG(st.st_mode)) return {"", Error::make("read " + path + ": not a regular file")};
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return {"", Error::make("read " + path + ": file too large")};
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", Error::fromErrno("read " + path, errno)};
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > kMaxFileBytes) return {"", Error::make("read " + path + ": file too large")};
    out.append(buf, static_cast<size_t>(n));
  }
  return {std::move(out), Error()};
}

std::string setting(std::string_view key) {
  std::string path = config(key);
  if (path.empty()) return "";
  auto r = readFile(path);
  if (!r.ok()) return "";
  return std::string(trimSpace(r.value));
}

namespace {

Error makeDirs(const std::string& dir) {
  if (dir.empty()) return Error();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::make("mkdir " + dir + ": not a directory");
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = makeDirs(dir.substr(0, slash))) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::fromErrno("mkdir " + dir, errno);
  return Error();
}

// A complete temporary file beside `path`, mode 0600, ready to be moved
// into place; none is left on failure.
Error writeBeside(const std::string& path, std::string_view bytes, std::string& tmp) {
  std::string dir = path.substr(0, path.find_last_of('/'));
  tmp = dir + "/.new-XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno("create temporary file in " + dir, errno);
  ::fchmod(fd.get(), 0600);
  Error writeErr = writeAll(fd.get(), bytes.data(), bytes.size());
  int closeRc = ::close(fd.release());
  if (writeErr || closeRc != 0) {
    Error e = writeErr ? writeErr : Error::fromErrno("close " + tmp, errno);
    ::unlink(tmp.c_str());
    return e;
  }
  return Error();
}

// Moves the temporary file over `path`; on failure it is removed.
Error moveInto(const std::string& tmp, const std::string& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = Error::fromErrno("rename " + tmp, errno);
    ::unlink(tmp.c_str());
    return e;
  }
  return Error();
}

// Steps shared by save and saveNew: the key's path, its directory and a
// complete temporary file beside it, ready to be moved into place.
Error writeTemporary(std::string_view key, std::string_view bytes, std::string& path, std::string& tmp) {
  path = config(key);
  if (path.empty()) return Error::make("missing config directory");
  if (Error e = makeDirs(path.substr(0, path.find_last_of('/')))) return e;
  return writeBeside(path, bytes, tmp);
}

}  // namespace

Error save(std::string_view key, std::string_view bytes) {
  std::string path, tmp;
  if (Error e = writeTemporary(key, bytes, path, tmp)) return e;
  return moveInto(tmp, path);
}

Error saveFile(const std::string& path, std::string_view bytes) {
  std::string tmp;
  if (Error e = writeBeside(path, bytes, tmp)) return e;
  return moveInto(tmp, path);
}

Result<bool> saveNew(std::string_view key, std::string_view bytes) {
  std::string path, tmp;
  if (Error e = writeTemporary(key, bytes, path, tmp)) return {false, e};
  int rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // File systems without RENAME_NOREPLACE: a hard link is just as atomic
    // and just as unwilling to replace.
    rc = ::link(tmp.c_str(), path.c_str());
  }
  int err = rc == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (err == EEXIST) return {false, Error()};
  if (err != 0) return {false, Error::fromErrno("rename " + tmp, err)};
  return {true, Error()};
}

}  // namespace voxlet
