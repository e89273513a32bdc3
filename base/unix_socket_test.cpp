#include "base/unix_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "testing/harness.h"

namespace voxlet {
namespace {
void noteChmod(const char* path);
}  // namespace
}  // namespace voxlet

// Stands in for the C library's chmod in this test program, so that a test
// sees the mode a file had before anyone narrowed it.
extern "C" int chmod(const char* path, mode_t mode) noexcept {
  voxlet::noteChmod(path);
  return static_cast<int>(::syscall(SYS_fchmodat, AT_FDCWD, path, mode));
}

namespace voxlet {
namespace {

using testing::TempHome;

// While set, every chmod of this program notes the mode its file had just
// before (see chmod below).
bool gNoteChmods = false;
std::vector<mode_t> gModesBeforeChmod;

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// The next connection on a non-blocking listener, waiting up to `waitMs`.
Fd acceptOne(int listener, int waitMs = 1000) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, waitMs) != 1) return Fd();
  return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

void noteChmod(const char* path) {
  if (gNoteChmods) gModesBeforeChmod.push_back(modeOf(path));
}

class UnixSocketTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name = "s.sock") const { return home_.path("run/" + name); }

  TempHome home_;
};

TEST_F(UnixSocketTest, ListenerIsPrivateFromItsFirstMoment) {
  // With no umask of the process's own to help, the file must be born with
  // mode 0600: a chmod that narrows it later comes too late for a client that
  // connects in between.
  mode_t oldMask = ::umask(0);
  gModesBeforeChmod.clear();
  gNoteChmods = true;
  auto l = listenPrivate(path(), 4);
  gNoteChmods = false;
  ::umask(oldMask);
  ASSERT_TRUE(l.ok()) << l.err.message();
  for (mode_t m : gModesBeforeChmod) EXPECT_EQ(m & 07777, 0600u) << std::oct << m;
  EXPECT_TRUE(S_ISSOCK(modeOf(path())));
  EXPECT_EQ(modeOf(path()) & 07777, 0600u);
  EXPECT_TRUE(::fcntl(l.value.get(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(l.value.get(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(UnixSocketTest, ListenerReplacesWhatWasThereAndServesThisUser) {
  home_.write("run/s.sock", "left over");
  auto l = listenPrivate(path(), 4);
  ASSERT_TRUE(l.ok()) << l.err.message();

  for (bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking);
    int err = -1;
    auto c = connectUnix(path(), nonBlocking, &err);
    ASSERT_TRUE(c.ok()) << c.err.message();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(static_cast<bool>(::fcntl(c.value.get(), F_GETFL) & O_NONBLOCK), nonBlocking);
    EXPECT_TRUE(::fcntl(c.value.get(), F_GETFD) & FD_CLOEXEC);
    Fd served = acceptOne(l.value.get());
    ASSERT_TRUE(served.valid());
    EXPECT_TRUE(samePeerUser(served.get()));
    EXPECT_TRUE(samePeerUser(c.value.get()));
    ASSERT_EQ(::send(c.value.get(), "hi", 2, MSG_NOSIGNAL), 2);
    char buf[2];
    ASSERT_EQ(::recv(served.get(), buf, 2, 0), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");
  }
}

TEST_F(UnixSocketTest, FailuresAreCleanAndSayWhy) {
  home_.write("run/plain", "not a socket");
  {
    auto gone = listenPrivate(path("gone.sock"), 4);
    ASSERT_TRUE(gone.ok());
  }  // the file stays, nobody listens
  std::string tooLong = path(std::string(120, 'x'));
  struct Case {
    std::string path;
    int errnum;
    std::string message;
  } cases[] = {
      {path("missing.sock"), ENOENT, "dial unix " + path("missing.sock") + ": " + std::strerror(ENOENT)},
      {path("gone.sock"), ECONNREFUSED, "dial unix " + path("gone.sock") + ": " + std::strerror(ECONNREFUSED)},
      {path("plain"), ECONNREFUSED, "dial unix " + path("plain") + ": " + std::strerror(ECONNREFUSED)},
      {tooLong, ENAMETOOLONG, "dial unix " + tooLong + ": path too long"},
      {"", ENAMETOOLONG, "dial unix : no path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (bool nonBlocking : {false, true}) {
      int err = 0;
      auto conn = connectUnix(c.path, nonBlocking, &err);
      EXPECT_FALSE(conn.ok());
      EXPECT_FALSE(conn.value.valid());
      EXPECT_EQ(err, c.errnum);
      EXPECT_EQ(conn.err.message(), c.message);
    }
    EXPECT_FALSE(connectUnix(c.path).ok());  // no place to put the errno is fine
  }

  auto l = listenPrivate(tooLong, 4);
  EXPECT_EQ(l.err.message(), "listen unix " + tooLong + ": path too long");
  l = listenPrivate(home_.path("no/such/dir.sock"), 4);
  EXPECT_EQ(l.err.message(), "listen unix " + home_.path("no/such/dir.sock") + ": " + std::strerror(ENOENT));
  EXPECT_FALSE(l.value.valid());
}

TEST_F(UnixSocketTest, AFullBacklogSaysBusyNotGone) {
  auto l = listenPrivate(path(), 1);
  ASSERT_TRUE(l.ok()) << l.err.message();
  std::vector<Fd> queued;
  int err = 0;
  for (int i = 0; i < 64; ++i) {
    auto c = connectUnix(path(), true, &err);
    if (!c.ok()) break;
    queued.push_back(std::move(c.value));
  }
  ASSERT_LT(queued.size(), 64u);
  EXPECT_EQ(err, EAGAIN);
  queued.clear();
  Fd first = acceptOne(l.value.get());
  EXPECT_TRUE(first.valid());
}

TEST_F(UnixSocketTest, AnotherUserIsKeptOutAndKnownForWhoItIs) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chmod(home_.root().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(home_.path("run").c_str(), 0711), 0);
  auto l = listenPrivate(path(), 4);
  ASSERT_TRUE(l.ok()) << l.err.message();

  // The errno of another user's connect, or 0 when it got through.
  auto connectAsNobody = [&]() -> int {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(200);
      int err = 0;
      auto c = connectUnix(path(), false, &err);
      ::_exit(c.ok() ? 0 : (err > 0 && err < 200 ? err : 201));
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };

  // The file's mode alone keeps the other user out.
  EXPECT_EQ(connectAsNobody(), EACCES);
  EXPECT_FALSE(acceptOne(l.value.get(), 0).valid());  // the child has ended: nothing more comes

  // Through a careless mode the other user gets in, and is told apart.
  ASSERT_EQ(::chmod(path().c_str(), 0666), 0);
  ASSERT_EQ(connectAsNobody(), 0);
  Fd stranger = acceptOne(l.value.get());
  ASSERT_TRUE(stranger.valid());
  EXPECT_FALSE(samePeerUser(stranger.get()));

  auto mine = connectUnix(path());
  ASSERT_TRUE(mine.ok());
  Fd served = acceptOne(l.value.get());
  ASSERT_TRUE(served.valid());
  EXPECT_TRUE(samePeerUser(served.get()));
}

TEST(UnixSocketPeerTest, WhatIsNoConnectedSocketHasNoPeer) {
  Fd r, w;
  ASSERT_TRUE(makePipe(r, w).ok());
  EXPECT_FALSE(samePeerUser(r.get()));
  EXPECT_FALSE(samePeerUser(-1));
}

}  // namespace
}  // namespace voxlet
