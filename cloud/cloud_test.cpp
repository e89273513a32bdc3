// Posting to the cloud through both clients: refusals, the transport's
// time-outs and cancellation, the warm-up and the cooldown gate. (The
// requests made of it are tested with their askers: chat_test.cpp here,
// the transcription in recognition/.)
#include "cloud/cloud.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <thread>

#include "base/wall_clock.h"
#include "base/fd.h"
#include "cloud/chat.h"
#include "testing/cloud_clients.h"

namespace voxlet {
namespace {

namespace vt = voxlet::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vt::kCloudRefusal;

struct PostTest : vt::CloudClientTest {
  void SetUp() override { cloud.answer("chat/completions", vt::Reply::chat("fine")); }
  Result<std::string> ask() { return chat(groq, ctx, "Fix.", "text"); }
};

// ---------------------------------------------------------------------------
// The transport

TEST_P(PostTest, SlowAnswerEndsAtTheContextDeadline) {
  vt::Reply slow = vt::Reply::chat("late");
  slow.delay = 20s;
  cloud.answer("chat/completions", slow);
  Ctx deadline = Context::withTimeout(ctx, 300ms);
  auto start = SteadyClock::now();
  Result<std::string> r = chat(groq, deadline, "Fix.", "text");
  auto took = SteadyClock::now() - start;
  deadline->cancel();
  EXPECT_TRUE(r.err.is(errDeadlineExceeded())) << r.err.message();
  EXPECT_EQ(r.value, "");
  EXPECT_LT(took, 3s);
}

TEST_P(PostTest, ClientTimeOutCoversTheWholeExchange) {
  Groq quick = vt::groqOf(GetParam(), 300ms);
  vt::Reply slow = vt::Reply::chat("late");
  slow.delay = 20s;
  cloud.answer("chat/completions", slow);
  auto start = SteadyClock::now();
  Result<std::string> r = chat(quick, ctx, "Fix.", "text");
  EXPECT_LT(SteadyClock::now() - start, 3s);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.err.is(errDeadlineExceeded()));
  EXPECT_THAT(r.err.message(), HasSubstr("timed out"));
}

TEST_P(PostTest, CancellingTheContextEndsTheRequestAtOnce) {
  vt::Reply slow = vt::Reply::chat("late");
  slow.delay = 20s;
  cloud.answer("chat/completions", slow);
  Ctx cancel = Context::withCancel(ctx);
  std::jthread canceller([&] {
    vt::eventually([&] { return !cloud.requests().empty(); });
    cancel->cancel();
  });
  auto start = SteadyClock::now();
  Result<std::string> r = chat(groq, cancel, "Fix.", "text");
  EXPECT_LT(SteadyClock::now() - start, 5s);
  EXPECT_TRUE(r.err.is(errCanceled())) << r.err.message();
  EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_P(PostTest, AnEndedContextSendsNothing) {
  Ctx cancel = Context::withCancel(ctx);
  cancel->cancel();
  Json out;
  EXPECT_TRUE(post(groq, cancel, "chat/completions", "application/json", "{}", out).is(errCanceled()));
  EXPECT_TRUE(chat(groq, cancel, "Fix.", "text").err.is(errCanceled()));
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_P(PostTest, UnreachableServerIsATransportError) {
  // A port bound but not listening refuses connections, and stays ours.
  Fd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(held.valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(held.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::setenv("VOXLET_API_BASE", ("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/openai/v1/").c_str(), 1);
  Result<std::string> r = ask();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.message(), kCloudRefusal);
  EXPECT_THAT(r.err.message(), ::testing::Not(StartsWith("Groq HTTP")));
  EXPECT_TRUE(std::islower(static_cast<unsigned char>(r.err.message()[0]))) << r.err.message();
}

// ---------------------------------------------------------------------------
// Refusals and the API base

TEST_P(PostTest, OfflineEngineOrEmptyKeyRefusesWithoutSending) {
  Groq keyless = groq.withKey("");
  Json out;
  EXPECT_EQ(post(keyless, ctx, "chat/completions", "application/json", "{}", out).message(), kCloudRefusal);
  EXPECT_EQ(cloudRefusal(keyless).message(), kCloudRefusal);
  EXPECT_EQ(chat(keyless, ctx, "Fix.", "text").err.message(), kCloudRefusal);
  warm(keyless, ctx);
  EXPECT_TRUE(cloudRefusal(groq).ok());

  home.setSetting("engine", "offline");
  EXPECT_EQ(post(groq, ctx, "chat/completions", "application/json", "{}", out).message(), kCloudRefusal);
  EXPECT_EQ(cloudRefusal(groq).message(), kCloudRefusal);
  Result<std::string> r = chat(groq, ctx, "Fix.", "text");
  EXPECT_EQ(r.err.message(), kCloudRefusal);
  EXPECT_EQ(r.value, "");
  warm(groq, ctx);

  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(cloud.connections(), 0u);

  // "Offline" is not "offline".
  home.setSetting("engine", "Offline");
  EXPECT_TRUE(ask().ok());
}

TEST_P(PostTest, RefusedBasesSendNothing) {
  Json out;
  for (const auto& base : vt::refusedBases(cloud.port())) {
    SCOPED_TRACE(base);
    ::setenv("VOXLET_API_BASE", base.c_str(), 1);
    Error err = post(groq, ctx, "chat/completions", "application/json", "{}", out);
    EXPECT_FALSE(err.ok());
    EXPECT_NE(err.message(), kCloudRefusal);
    EXPECT_FALSE(ask().ok());
    warm(groq, ctx);
  }
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(cloud.connections(), 0u);
}

TEST_P(PostTest, LocalhostBaseWithoutTrailingSlashReachesTheFake) {
  ::setenv("VOXLET_API_BASE", ("http://localhost:" + std::to_string(cloud.port()) + "/openai/v1").c_str(), 1);
  ASSERT_TRUE(ask().ok());
  auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/openai/v1/chat/completions");
}

// ---------------------------------------------------------------------------
// Warm-up, connection reuse, cooling

TEST_P(PostTest, WarmSendsABareHeadAndLeavesTheConnectionForTheNextRequest) {
  warm(groq, ctx);
  auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].path, "/");
  EXPECT_THAT(vt::lowerNames(reqs[0]), ElementsAre("host"));

  ASSERT_TRUE(ask().ok());
  EXPECT_EQ(cloud.requests().size(), 2u);
  EXPECT_EQ(cloud.connections(), 1u);
}

TEST_P(PostTest, WarmSkipsTheCloudWhileFallbackCools) {
  home.setSetting("engine", "fallback");
  groq.gate->retryAt = unixMillis() + 20000;
  warm(groq, ctx);
  EXPECT_TRUE(cloud.requests().empty());

  groq.gate->retryAt = 0;
  warm(groq, ctx);
  EXPECT_EQ(cloud.requests().size(), 1u);

  // Only fallback mode minds the gate.
  home.setSetting("engine", "groq");
  groq.gate->retryAt = unixMillis() + 20000;
  warm(groq, ctx);
  EXPECT_EQ(cloud.requests().size(), 2u);
}

TEST_P(PostTest, SequentialRequestsShareOneConnection) {
  ASSERT_TRUE(chat(groq, ctx, "Fix.", "one").ok());
  ASSERT_TRUE(chat(groq, ctx, "Fix.", "two").ok());
  Json out;
  ASSERT_TRUE(post(groq, ctx, "chat/completions", "application/json", "{}", out).ok());
  EXPECT_EQ(cloud.requests().size(), 3u);
  EXPECT_EQ(cloud.connections(), 1u);
}

TEST_P(PostTest, ConcurrentRequestsFromSeveralThreads) {
  vt::Reply slowish = vt::Reply::chat("together");
  slowish.delay = 500ms;
  cloud.answer("chat/completions", slowish);
  std::vector<Result<std::string>> results(4);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i)
      threads.emplace_back([&, i] { results[i] = chat(groq, ctx, "Fix.", "text " + std::to_string(i)); });
  }
  for (const auto& r : results) {
    EXPECT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value, "together");
  }
  EXPECT_EQ(cloud.requests().size(), 4u);
  EXPECT_GE(cloud.connections(), 2u);  // they overlapped, so not one connection
}

INSTANTIATE_TEST_SUITE_P(Clients, PostTest, vt::kCloudClients, vt::cloudClientName);

TEST(CloudCooling, GateBoundaries) {
  Groq g = newGroq("gsk_test", 1s);
  EXPECT_FALSE(cooling(g));
  EXPECT_FALSE(cooling(Groq{"gsk_test", g.client, nullptr}));

  // retryAt equal to now is open; one millisecond ahead is closed. The check
  // counts only when the clock stayed on the same millisecond around it.
  bool checkedEqual = false, checkedAhead = false;
  for (int i = 0; i < 1000 && !(checkedEqual && checkedAhead); ++i) {
    int64_t now = unixMillis();
    g.gate->retryAt = now;
    bool equal = cooling(g);
    g.gate->retryAt = now + 1;
    bool ahead = cooling(g);
    if (unixMillis() != now) continue;
    EXPECT_FALSE(equal);
    EXPECT_TRUE(ahead);
    checkedEqual = checkedAhead = true;
  }
  EXPECT_TRUE(checkedEqual && checkedAhead);

  g.gate->retryAt = unixMillis() + 20000;
  EXPECT_TRUE(cooling(g));
  shiftWallClockForTesting(19000);
  EXPECT_TRUE(cooling(g));
  shiftWallClockForTesting(1000);
  EXPECT_FALSE(cooling(g));
  shiftWallClockForTesting(-20000);

  // Copies with another key share the gate.
  Groq other = g.withKey("gsk_other");
  other.gate->retryAt = unixMillis() + 60000;
  EXPECT_TRUE(cooling(g));
}

}  // namespace
}  // namespace voxlet
