/*
 * Builds small context trees and checks how they end: by cancel, by deadline, through a parent and
 * from another thread. The one-hour timeouts are not meant to come due within a test, and the
 * ten-second waits are upper limits that a working wake-up cuts short.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace voxlet {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesDescendantsButNotParent) {
  Ctx root = Context::withCancel(Context::background());
  Ctx child = Context::withCancel(root);
  Ctx grandchild = Context::withTimeout(child, 1h);

  child->cancel();

  EXPECT_FALSE(root->done());
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_TRUE(grandchild->err().is(errCanceled()));
  EXPECT_EQ(child->err().message(), "context canceled");
}

TEST(ContextTest, DeadlineEndsContextAndWakesWaiters) {
  Ctx ctx = Context::withTimeout(Context::background(), 50ms);
  auto start = SteadyClock::now();
  EXPECT_TRUE(ctx->waitFor(10s));
  // Well under the 10 s asked for, so the 50 ms deadline must have cut the wait short.
  EXPECT_LT(SteadyClock::now() - start, 5s);
  EXPECT_TRUE(ctx->err().is(errDeadlineExceeded()));
  EXPECT_EQ(ctx->err().message(), "context deadline exceeded");
}

TEST(ContextTest, ChildTakesTheEarlierDeadline) {
  Ctx parent = Context::withTimeout(Context::background(), 30ms);
  Ctx child = Context::withTimeout(parent, 1h);
  ASSERT_TRUE(child->deadline());
  // Equal, not merely close: the child copies the parent's time point.
  EXPECT_EQ(*child->deadline(), *parent->deadline());
  EXPECT_TRUE(child->waitFor(10s));
  EXPECT_TRUE(child->err().is(errDeadlineExceeded()));
}

TEST(ContextTest, ChildOfEndedParentIsBornEnded) {
  Ctx parent = Context::withCancel(Context::background());
  parent->cancel();
  Ctx child = Context::withTimeout(parent, 1h);
  EXPECT_TRUE(child->err().is(errCanceled()));
}

TEST(ContextTest, CallbacksRunOnceAndNotAfterUnregistering) {
  Ctx ctx = Context::withCancel(Context::background());
  std::atomic<int> fired{0}, dropped{0};
  auto keep = ctx->onDone([&] { fired++; });
  {
    // Destroyed at the closing brace, before the cancel, so this callback must not run.
    auto gone = ctx->onDone([&] { dropped++; });
  }
  ctx->cancel();
  ctx->cancel();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(dropped.load(), 0);

  // Registering on an ended context runs the callback at once.
  int late = 0;
  auto r = ctx->onDone([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, CancelFromAnotherThreadWakesWait) {
  Ctx ctx = Context::withCancel(Context::background());
  // The lambda's copy of ctx keeps the context alive for the thread; a cancel before the wait
  // begins also counts, as the wait checks the error first.
  std::thread t([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  EXPECT_TRUE(ctx->waitFor(10s));
  t.join();
}

}  // namespace
}  // namespace voxlet
