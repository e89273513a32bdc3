// The one way the system starts programs. A program is looked up on PATH
// (unless its name holds a '/'), every descriptor of ours is close-on-exec,
// standard error goes to /dev/null unless asked otherwise, and a child is
// always reaped. Cancelling the bound context kills the child with SIGKILL.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace voxlet {

struct ProcessSpec {
  ProcessSpec() = default;
  ProcessSpec(std::vector<std::string> args) : argv(std::move(args)) {}  // NOLINT: implicit on purpose
  ProcessSpec(std::vector<std::string> args, std::vector<std::string> environment)
      : argv(std::move(args)), env(std::move(environment)) {}

  std::vector<std::string> argv;  // argv[0] is the program, unless `program` is set
  // The file to run, when it is not argv[0] (such as "/proc/self/exe").
  std::string program;
  // Replaces the whole environment when set; the parent's is inherited otherwise.
  std::optional<std::vector<std::string>> env;
  bool parentDeathSignal = false;  // SIGKILL the child when the forking thread dies
  bool inheritStderr = false;      // join the child's standard error to ours
};

struct ProcessResult {
  std::string output;  // everything read from standard output, also on failure
  Error err;           // start failure, "exit status N", "signal: N", or the context's error
};

// Runs a program to its end: `input` on standard input (then closed),
// standard output captured. The context bounds it; on cancellation or
// deadline the child is killed and the context's error returned with what
// output had arrived.
ProcessResult runProcess(const Ctx& ctx, const ProcessSpec& cmd, std::string_view input = {});

// Finds `name` on PATH as execve would be given it; names with a '/' are
// returned unchanged. Empty when nothing executable is found.
std::string lookPath(const std::string& name);

// A running child with optional pipes, for long-lived programs (recorder,
// caption decoder, overlay). Thread-safe: kill() may race wait().
class Child {
 public:
  struct Pipes {
    bool in = false;   // a pipe to the child's standard input; else /dev/null
    bool out = false;  // a pipe from the child's standard output; else /dev/null
    int inFrom = -1;   // a descriptor of ours as standard input, in place of `in`
  };

  // Starts the child. Cancelling `ctx` kills it. With cmd.parentDeathSignal
  // the calling thread must live as long as the child should.
  static Result<std::unique_ptr<Child>> start(const Ctx& ctx, const ProcessSpec& cmd, Pipes pipes);

  ~Child();  // kills and reaps the child if still running; closes pipes
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int stdinFd() const { return in_; }    // -1 when none or closed
  int stdoutFd() const { return out_; }  // -1 when none or closed
  void closeStdin();
  void closeStdout();
  pid_t pid() const { return pid_; }

  // SIGKILL unless already reaped; false when the child was already gone.
  bool kill();
  // Sends `sig` unless already reaped; false when the child was already gone.
  bool signal(int sig);
  // Waits for the child to end and reaps it; its exit as an error. Calling it
  // again returns the same error.
  Error wait();

 private:
  struct State;
  Child(pid_t pid, int in, int out, std::shared_ptr<State> state)
      : pid_(pid), in_(in), out_(out), state_(std::move(state)) {}
  pid_t pid_;
  int in_;
  int out_;
  std::shared_ptr<State> state_;
  Context::Registration onCancel_;
  std::mutex waitMu_;
  std::optional<Error> exit_;  // guarded by waitMu_
};

}  // namespace voxlet
