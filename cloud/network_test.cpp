// The network helper's own life: started by the first request, kept while
// held, ended after its linger, replaced when it dies. (Every request itself
// is tested through both clients: cloud_test.cpp, chat_test.cpp,
// recognition/transcription_test.cpp.)
#include "cloud/network.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "cloud/chat.h"
#include "cloud/cloud.h"
#include "testing/fake_cloud.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

namespace vt = voxlet::testing;
using namespace std::chrono_literals;

// The sockets a process holds open.
size_t socketsOf(int pid) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkEc;
    if (std::filesystem::read_symlink(e.path(), linkEc).string().starts_with("socket:")) ++n;
  }
  return n;
}

struct NetworkTest : ::testing::Test {
  vt::TempHome home;
  vt::FakeCloud cloud;
  std::shared_ptr<HttpClient> client;
  Groq groq;

  void SetUp() override { cloud.answer("chat/completions", vt::Reply::chat("fine")); }

  void startClient(std::chrono::milliseconds linger) {
    client = newHelperClient(ProcessSpec({VOXLET_BINARY, kNetworkHelperWord}), 5s, linger);
    groq = Groq{"gsk_test", client, std::make_shared<CloudGate>()};
  }

  static std::vector<int> helpers() { return vt::childrenNamed(::getpid(), "voxlet-net"); }

  Result<std::string> ask() { return chat(groq, Context::background(), "Fix.", "some text"); }
};

TEST_F(NetworkTest, StartsWithTheFirstRequestAndEndsAfterItsLinger) {
  startClient(300ms);
  EXPECT_EQ(helpers(), std::vector<int>{});
  Result<std::string> r = ask();
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value, "fine");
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
  std::this_thread::sleep_for(1000ms);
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
  // Until it has exited, its sockets closed; it stays for the client to reap.
  siginfo_t info;
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT), 0);
  Result<std::string> r = ask();
  EXPECT_TRUE(r.ok()) << r.err.message();
  ASSERT_EQ(helpers().size(), 1u);
  EXPECT_NE(helpers()[0], first);
}

TEST_F(NetworkTest, AHelperThatDiesMidRequestFailsThatRequestOnly) {
  startClient(60s);
  vt::Reply slow = vt::Reply::chat("late");
  slow.delay = 20s;
  cloud.queue("chat/completions", slow);
  Result<std::string> first{"", Error()};
  auto start = SteadyClock::now();
  std::thread asking([&] { first = ask(); });
  ASSERT_TRUE(vt::eventually([&] { return cloud.requests().size() == 1 && helpers().size() == 1; }));
  ASSERT_EQ(::kill(helpers()[0], SIGKILL), 0);
  asking.join();
  EXPECT_LT(SteadyClock::now() - start, 10s);
  EXPECT_EQ(first.err.message(), "network helper: ended without an answer");
  Result<std::string> next = ask();
  EXPECT_TRUE(next.ok()) << next.err.message();
  EXPECT_EQ(next.value, "fine");
}

TEST_F(NetworkTest, AHelperThatDropsARequestWithoutAnsweringIsReplaced) {
  // The first helper takes a request, closes it unanswered and stays up with
  // its control socket open; those after it are the real one.
  home.write("dropper.py",
             "import os, socket, time\n"
             "control = socket.socket(fileno=0)\n"
             "_, fds, _, _ = socket.recv_fds(control, 1, 1)\n"
             "for fd in fds: os.close(fd)\n"
             "time.sleep(60)\n");
  std::string marker = home.path("dropped");
  client = newHelperClient(ProcessSpec({"/bin/sh", "-c",
                                        "if [ -e '" + marker + "' ]; then exec '" VOXLET_BINARY "' net-helper; fi; "
                                        "touch '" + marker + "'; exec python3 '" + home.path("dropper.py") + "'"}),
                           5s, 60s);
  groq = Groq{"gsk_test", client, std::make_shared<CloudGate>()};
  Result<std::string> first = ask();
  EXPECT_EQ(first.err.message(), "network helper: ended without an answer");
  ASSERT_TRUE(home.exists("dropped"));
  Result<std::string> next = ask();
  EXPECT_TRUE(next.ok()) << next.err.message();
  EXPECT_EQ(next.value, "fine");
}

TEST_F(NetworkTest, CancellingEndsTheHelpersTransferToo) {
  startClient(60s);
  vt::Reply slow = vt::Reply::chat("late");
  slow.delay = 20s;
  cloud.queue("chat/completions", slow);
  Ctx cancel = Context::withCancel(Context::background());
  Result<std::string> r{"", Error()};
  std::thread asking([&] { r = chat(groq, cancel, "Fix.", "some text"); });
  ASSERT_TRUE(vt::eventually([&] { return cloud.requests().size() == 1 && helpers().size() == 1; }));
  int helper = helpers()[0];
  size_t during = socketsOf(helper);
  cancel->cancel();
  asking.join();
  EXPECT_TRUE(r.err.is(errCanceled())) << r.err.message();
  // The request's own socket and the connection to the cloud go with the
  // transfer, long before the answer would come.
  EXPECT_TRUE(vt::eventually([&] { return socketsOf(helper) == during - 2; }, 3000ms)) << socketsOf(helper);
  EXPECT_EQ(helpers(), std::vector<int>{helper});
}

}  // namespace
}  // namespace voxlet
