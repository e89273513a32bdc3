#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, PassesInputAndCapturesOutput) {
  std::string big(1 << 20, 'x');  // larger than a pipe buffer both ways
  auto res = runProcess(Context::background(), {{"cat"}}, big);
  ASSERT_TRUE(res.err.ok()) << res.err.message();
  EXPECT_EQ(res.output, big);
}

TEST(ProcessTest, ReportsExitStatusAndKeepsOutput) {
  auto res = runProcess(Context::background(), {{"sh", "-c", "printf partial; echo noise >&2; exit 3"}});
  EXPECT_EQ(res.err.message(), "exit status 3");
  EXPECT_EQ(res.output, "partial");
}

TEST(ProcessTest, MissingProgramIsAnError) {
  auto res = runProcess(Context::background(), {{"voxlet-no-such-program"}});
  EXPECT_FALSE(res.err.ok());
  EXPECT_NE(res.err.message().find("voxlet-no-such-program"), std::string::npos);
}

TEST(ProcessTest, DeadlineKillsAHangingChild) {
  Ctx ctx = Context::withTimeout(Context::background(), 100ms);
  auto start = SteadyClock::now();
  auto res = runProcess(ctx, {{"sh", "-c", "printf early; exec sleep 30"}});
  EXPECT_LT(SteadyClock::now() - start, 5s);
  EXPECT_TRUE(res.err.is(errDeadlineExceeded()));
  EXPECT_EQ(res.output, "early");
}

TEST(ProcessTest, ChildThatClosesOutputButHangsIsStillKilled) {
  Ctx ctx = Context::withTimeout(Context::background(), 100ms);
  auto start = SteadyClock::now();
  auto res = runProcess(ctx, {{"sh", "-c", "exec >&- ; exec sleep 30"}});
  EXPECT_LT(SteadyClock::now() - start, 5s);
  EXPECT_FALSE(res.err.ok());
}

TEST(ProcessTest, ReplacedEnvironmentIsExactlyWhatWasGiven) {
  ProcessSpec cmd({"/usr/bin/env"}, {"A=1", "B=two"});
  auto res = runProcess(Context::background(), cmd);
  ASSERT_TRUE(res.err.ok());
  EXPECT_EQ(res.output, "A=1\nB=two\n");
}

TEST(ProcessTest, ChildInheritsNoDescriptorOfOurs) {
  // Every descriptor we open is close-on-exec, so the child sees only 0, 1, 2.
  Fd r, w;
  ASSERT_TRUE(makePipe(r, w).ok());
  auto res = runProcess(Context::background(), {{"ls", "/proc/self/fd"}});
  ASSERT_TRUE(res.err.ok());
  // ls itself opens one directory descriptor to list.
  EXPECT_EQ(res.output, "0\n1\n2\n3\n");
}

TEST(ProcessTest, StreamingChildIsKilledOnCancelAndReaped) {
  Ctx ctx = Context::withCancel(Context::background());
  auto started = Child::start(ctx, {{"sleep", "30"}}, Child::Pipes{false, true});
  ASSERT_TRUE(started.ok()) << started.err.message();
  pid_t pid = started.value->pid();
  ctx->cancel();
  EXPECT_EQ(started.value->wait().message(), "signal: killed");
  EXPECT_FALSE(started.value->kill());  // already reaped: no signal to a reused pid
  EXPECT_NE(::kill(pid, 0), 0);
}

void onUsr1(int) {}

// Children start with every signal unblocked and at its default, whatever
// the starting thread had: the daemon ignores SIGPIPE, and a handler of
// ours must never run in a child.
TEST(ProcessTest, ChildStartsWithDefaultSignals) {
  struct sigaction handler {}, oldUsr1, oldPipe;
  handler.sa_handler = onUsr1;
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &oldUsr1), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  sigset_t blocked, before, after;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);

  auto res = runProcess(Context::background(), {{"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}});
  unsigned long long blockedMask = ~0ULL, ignoredMask = ~0ULL;
  ASSERT_EQ(std::sscanf(res.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blockedMask, &ignoredMask), 2)
      << res.output;
  EXPECT_EQ(blockedMask, 0u);
  EXPECT_EQ(ignoredMask >> (SIGPIPE - 1) & 1, 0u);
  // A child killed by SIGPIPE shows the default action ran.
  res = runProcess(Context::background(), {{"sh", "-c", "kill -PIPE $$; echo survived"}});
  EXPECT_EQ(res.err.message(), "signal: 13");

  // Our own mask is as it was.
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGUSR2), 1);
  EXPECT_EQ(sigismember(&after, SIGTERM), 0);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(SIGUSR1, &oldUsr1, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
}

// Many threads start children at once; each gets its own arguments, input
// and output.
TEST(ProcessTest, ThreadsStartChildrenAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 25; ++i) {
        std::string word = std::to_string(t) + "-" + std::to_string(i);
        auto res = runProcess(Context::background(), {{"sh", "-c", "read line; echo \"$0 $line\"", word}}, "in" + word + "\n");
        if (!res.err.ok() || res.output != word + " in" + word + "\n") ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace voxlet
