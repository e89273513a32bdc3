#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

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
  auto start = Clock::now();
  auto res = runProcess(ctx, {{"sh", "-c", "printf early; exec sleep 30"}});
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(res.err.is(errDeadlineExceeded()));
  EXPECT_EQ(res.output, "early");
}

TEST(ProcessTest, ChildThatClosesOutputButHangsIsStillKilled) {
  Ctx ctx = Context::withTimeout(Context::background(), 100ms);
  auto start = Clock::now();
  auto res = runProcess(ctx, {{"sh", "-c", "exec >&- ; exec sleep 30"}});
  EXPECT_LT(Clock::now() - start, 5s);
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

}  // namespace
}  // namespace voxlet
