#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/fd.h"
#include "base/secret.h"

extern char** environ;

namespace voxlet {

namespace {

void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Error exitError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return Error();
    return Error::make("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return Error::make(std::string("signal: ") + (sig == SIGKILL ? "killed" : std::to_string(sig)));
  }
  return Error::make("exit status unknown");
}

// What a new child does before it runs its program, all decided beforehand.
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  int in, out, err;  // become standard input, output and error
  int report;        // the errno of a failed start is written here
  pid_t parent;
  bool deathSignal;
};

// The child's side, between vfork and execve. The child borrows the parent's
// memory and stack until it execs, so it only makes system calls
// (async-signal-safe, no allocation, no locks) and writes no memory but its
// own frame.
[[noreturn]] __attribute__((noinline)) void becomeChild(const ChildSetup& s) {
  // Handlers of the parent's would run on the parent's memory: back to the
  // default before anything is unblocked. SIGPIPE, which the daemon ignores,
  // is the program's to have at its default too; other ignored signals stay
  // ignored, as exec keeps them.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old;
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &old) != 0) continue;
    bool handled = old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN;
    if (handled || sig == SIGPIPE) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (s.deathSignal) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != s.parent) ::_exit(127);
  }
  if (::dup2(s.in, STDIN_FILENO) < 0 || ::dup2(s.out, STDOUT_FILENO) < 0 ||
      (s.err != STDERR_FILENO && ::dup2(s.err, STDERR_FILENO) < 0)) {
    int err = errno;
    (void)!::write(s.report, &err, sizeof err);
    ::_exit(127);
  }
  // Descriptors inherited from whoever started us are not ours to pass on.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  ::execve(s.program, s.argv, s.envp);
  int err = errno;
  (void)!::write(s.report, &err, sizeof err);
  ::_exit(127);
}

// Starts a child with vfork: the parent's page tables are not copied, which
// made fork several times slower in a large threaded process such as the
// daemon. Only this thread waits until the child has exec'd or died. The
// pid, or -1 with errno.
pid_t spawn(const ChildSetup& setup) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::vfork();
  if (pid == 0) becomeChild(setup);
  int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return pid;
}

}  // namespace

std::string lookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    std::string_view dir =
        std::string_view(dirs).substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate;
    candidate.reserve(dir.size() + 1 + name.size());
    candidate.append(dir).append("/").append(name);
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

struct Child::State {
  std::mutex mu;
  pid_t pid = 0;
  bool reaped = false;  // guarded by mu; no signal is sent once set
};

Result<std::unique_ptr<Child>> Child::start(const Ctx& ctx, const ProcessSpec& cmd, Pipes pipes) {
  ignoreSigpipeOnce();
  if (cmd.argv.empty()) return {nullptr, Error::make("no program given")};
  if (Error e = ctx->err()) return {nullptr, e};

  // Everything the child needs is built before the child starts: between
  // vfork and exec only system calls are made.
  std::string program = cmd.program.empty() ? lookPath(cmd.argv[0]) : cmd.program;
  if (program.empty())
    return {nullptr, Error::make("exec: \"" + cmd.argv[0] + "\": executable file not found in $PATH")};
  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char* const* envArray = environ;
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envArray = envp.data();
  }

  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull.valid()) return {nullptr, Error::fromErrno("open /dev/null", errno)};
  Fd inR, inW, outR, outW, errR, errW;
  if (pipes.in && pipes.inFrom < 0) {
    if (Error e = makePipe(inR, inW)) return {nullptr, e};
  }
  if (pipes.out) {
    if (Error e = makePipe(outR, outW)) return {nullptr, e};
  }
  if (Error e = makePipe(errR, errW)) return {nullptr, e};

  ChildSetup setup;
  setup.program = program.c_str();
  setup.argv = argv.data();
  setup.envp = envArray;
  setup.in = pipes.inFrom >= 0 ? pipes.inFrom : pipes.in ? inR.get() : devnull.get();
  setup.out = pipes.out ? outW.get() : devnull.get();
  setup.err = cmd.inheritStderr ? STDERR_FILENO : devnull.get();
  setup.report = errW.get();
  setup.parent = ::getpid();
  setup.deathSignal = cmd.parentDeathSignal;
  pid_t pid = spawn(setup);
  if (pid < 0) return {nullptr, Error::fromErrno("fork", errno)};

  errW.reset();
  inR.reset();
  outW.reset();
  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(errR.get(), &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {nullptr, Error::fromErrno("exec " + cmd.argv[0], execErr)};
  }

  auto state = std::make_shared<State>();
  state->pid = pid;
  std::unique_ptr<Child> child(new Child(pid, inW.release(), outR.release(), state));
  child->onCancel_ = ctx->onDone([state] {
    std::lock_guard<std::mutex> lock(state->mu);
    if (!state->reaped) ::kill(state->pid, SIGKILL);
  });
  return {std::move(child), Error()};
}

Child::~Child() {
  onCancel_.reset();
  closeStdin();
  closeStdout();
  kill();
  wait();
}

void Child::closeStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::closeStdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

bool Child::kill() { return signal(SIGKILL); }

bool Child::signal(int sig) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->reaped) return false;
  return ::kill(pid_, sig) == 0;
}

Error Child::wait() {
  std::lock_guard<std::mutex> waitLock(waitMu_);
  if (exit_) return *exit_;
  // Wait without reaping, so that a racing kill() never signals a reused pid.
  siginfo_t info;
  while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    state_->reaped = true;
  }
  exit_ = exitError(status);
  return *exit_;
}

ProcessResult runProcess(const Ctx& ctx, const ProcessSpec& cmd, std::string_view input) {
  ProcessResult res;
  auto started = Child::start(ctx, cmd, Child::Pipes{true, true});
  if (!started.ok()) {
    res.err = started.err;
    return res;
  }
  Child& child = *started.value;

  // A pipe that wakes the poll loop when the context ends.
  Fd wakeR, wakeW;
  if (Error e = makePipe(wakeR, wakeW)) {
    child.kill();
    child.wait();
    res.err = e;
    return res;
  }
  int wakeFd = wakeW.get();
  auto wake = ctx->onDone([wakeFd] { (void)!::write(wakeFd, "x", 1); });

  ::fcntl(child.stdinFd(), F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (input.empty()) child.closeStdin();
  char buf[65536];
  size_t bufUsed = 0;
  while (child.stdoutFd() >= 0) {
    pollfd fds[3];
    int nfds = 0;
    fds[nfds++] = {wakeR.get(), POLLIN, 0};
    int outIdx = nfds;
    fds[nfds++] = {child.stdoutFd(), POLLIN, 0};
    int inIdx = -1;
    if (child.stdinFd() >= 0) {
      inIdx = nfds;
      fds[nfds++] = {child.stdinFd(), POLLOUT, 0};
    }
    int r = ::poll(fds, nfds, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;  // context ended; the callback has killed the child
    if (inIdx >= 0 && fds[inIdx].revents) {
      ssize_t w = ::write(child.stdinFd(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) child.closeStdin();
    }
    if (fds[outIdx].revents) {
      ssize_t got = ::read(child.stdoutFd(), buf, sizeof buf);
      if (got > 0) {
        res.output.append(buf, static_cast<size_t>(got));
        bufUsed = std::max(bufUsed, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        child.closeStdout();
      }
    }
  }
  // The output may be a secret (the keyring's answer): none of it stays
  // behind on the stack.
  wipeBytes(buf, bufUsed);
  child.closeStdin();
  child.closeStdout();
  Error ctxErr = ctx->err();
  if (ctxErr) child.kill();
  Error exit = child.wait();
  wake.reset();
  res.err = ctxErr ? ctxErr : exit;
  return res;
}

}  // namespace voxlet
