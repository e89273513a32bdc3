// The network helper's own life: started by the first request, kept while
// held, ended after its linger, replaced when it dies. (Every request itself
// is tested through both clients in cloud_test.cpp.)
#include "recognition/network.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "recognition/cloud.h"
#include "testing/fake_cloud.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

namespace vt = voxlet::testing;
using namespace std::chrono_literals;

// Fixture for tests that watch the helper process from outside, as a child of the test process.
// Members are destroyed in reverse order, so `groq` and `client` let go of the client before the
// fake cloud and the temporary home go away.
struct NetworkTest : ::testing::Test {
  vt::TempHome home;
  vt::FakeCloud cloud;
  std::shared_ptr<HttpClient> client;
  Groq groq;

  void SetUp() override { cloud.answer("chat/completions", vt::Reply::chat("fine")); }

  // The linger is the knob of each test: 300 ms where the helper should be seen ending by itself,
  // 60 s where its disappearance must come from the kill.
  void startClient(std::chrono::milliseconds linger) {
    client = newHelperClient(ProcessSpec({VOXLET_BINARY, "net-helper"}), 5s, linger);
    groq = Groq{"gsk_test", client, std::make_shared<CloudGate>()};
  }

  // Static, so that the captureless lambdas given to eventually() can call it.
  static std::vector<int> helpers() { return vt::childrenNamed(::getpid(), "voxlet-net"); }

  Result<std::string> ask() { return chat(groq, Context::background(), "Fix.", "some text"); }
};

TEST_F(NetworkTest, StartsWithTheFirstRequestAndEndsAfterItsLinger) {
  startClient(300ms);
  EXPECT_EQ(helpers(), std::vector<int>{});
  Result<std::string> r = ask();
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value, "fine");
  // Has to be looked at within the 300 ms linger. It is an ASSERT because the next line indexes
  // the list.
  ASSERT_EQ(helpers().size(), 1u);
  EXPECT_TRUE(vt::mapsFile(helpers()[0], "libcurl"));
  EXPECT_TRUE(vt::eventually([] { return helpers().empty(); }, 5000ms));
  // And the next request starts another.
  EXPECT_TRUE(ask().ok());
  EXPECT_EQ(helpers().size(), 1u);
  EXPECT_EQ(cloud.requests().size(), 2u);
}

TEST_F(NetworkTest, AHoldKeepsTheHelperPastItsLinger) {
  startClient(300ms);
  ASSERT_TRUE(ask().ok());
  std::shared_ptr<void> hold = client->hold();
  ASSERT_EQ(helpers().size(), 1u);
  int helper = helpers()[0];
  // More than three times the linger, so without the hold the helper would have ended by now.
  std::this_thread::sleep_for(1000ms);
  // Comparing pids, not just the count, also rules out a helper that ended and was replaced.
  EXPECT_EQ(helpers(), std::vector<int>{helper});
  hold.reset();
  EXPECT_TRUE(vt::eventually([] { return helpers().empty(); }, 5000ms));
}

TEST_F(NetworkTest, AHelperKilledBetweenRequestsIsReplacedByTheNext) {
  startClient(60s);
  ASSERT_TRUE(ask().ok());
  ASSERT_EQ(helpers().size(), 1u);
  int first = helpers()[0];
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(vt::eventually([] { return helpers().empty(); }));  // dead, not yet reaped
  Result<std::string> r = ask();
  EXPECT_TRUE(r.ok()) << r.err.message();
  ASSERT_EQ(helpers().size(), 1u);
  EXPECT_NE(helpers()[0], first);
}

TEST_F(NetworkTest, AHelperThatDiesMidRequestFailsThatRequestOnly) {
  startClient(60s);
  vt::Reply slow = vt::Reply::chat("late");
  // Longer than the 10 s allowed below, so a call that returns in time cannot have waited for this
  // reply.
  slow.delay = 20s;
  // Used up by the first request; the one after it gets the "fine" set in SetUp().
  cloud.queue("chat/completions", slow);
  Result<std::string> first{"", Error()};
  auto start = Clock::now();
  std::thread asking([&] { first = ask(); });
  // The request must have reached the cloud before the kill, or this would test a failed start
  // instead.
  ASSERT_TRUE(vt::eventually([&] { return cloud.requests().size() == 1 && helpers().size() == 1; }));
  ASSERT_EQ(::kill(helpers()[0], SIGKILL), 0);
  // `first` is written by the other thread and may be read only after this join.
  asking.join();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(first.err.message(), "network helper: ended without an answer");
  Result<std::string> next = ask();
  EXPECT_TRUE(next.ok()) << next.err.message();
  EXPECT_EQ(next.value, "fine");
}

}  // namespace
}  // namespace voxlet
