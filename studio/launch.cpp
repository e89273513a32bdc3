#include "studio/launch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

// The Studio image, placed in read-only data by studio/image.c.
extern "C" const char voxlet_studio_image[];
extern "C" const char voxlet_studio_image_end[];

extern char** environ;

// Older C library headers lack it; kernels before 6.3 refuse it (EINVAL), and
// newer ones may refuse to run a memory file created without it.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace voxlet {

Error execStudio(char** argv) {
  const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  Fd image(::memfd_create("voxlet-studio", flags | MFD_EXEC));
  if (!image.valid() && errno == EINVAL) image = Fd(::memfd_create("voxlet-studio", flags));
  if (!image.valid()) return Error::fromErrno("studio: memfd_create", errno);
  const size_t size = static_cast<size_t>(voxlet_studio_image_end - voxlet_studio_image);
  if (Error e = writeAll(image.get(), voxlet_studio_image, size)) return e;
  // Sealed, nothing can change the program between this write and its start.
  if (::fcntl(image.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return Error::fromErrno("studio: seal", errno);
  ::fexecve(image.get(), argv, environ);
  return Error::fromErrno("studio: exec", errno);
}

}  // namespace voxlet
