// Undelivered text across a restart of the real daemon: kept sealed on disk
// only with history on, taken over by the next daemon for what is left of
// its minute, gone as soon as it is no longer pending.
#include <sys/stat.h>

#include <functional>

#include "testing/daemon_fixture.h"
#include "store/journal.h"

namespace voxlet {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// True once process `pid` has exited (gone, or a zombie left to be reaped).
bool ended(int pid) {
  std::optional<testing::ProcStat> s = testing::procStat(pid);
  return !s || s->state == 'Z';
}

class RestartTest : public DaemonWorldTest {
 protected:
  void SetUp() override {
    DaemonWorldTest::SetUp();
    bin.put("wtype.exit", "1");  // typing fails: the dictation stays pending
  }

  std::string keptPath() const { return socketPath() + ".pending"; }
  bool kept() const { return fs::exists(fs::symlink_status(keptPath())); }

  // A dictation whose typing fails, so that its text is pending.
  void dictateUntyped() {
    // The logs of an earlier dictation must not stand for this one's.
    for (const char* log : {"typed", "pw-record"}) fs::remove(bin.logDir() + "/" + log);
    record();
    ASSERT_EQ(voxlet("stop").out, "processing\n");
    ASSERT_TRUE(eventually([&] { return !typed().empty(); }));
    ASSERT_TRUE(eventually([&] { return voxlet("status").out == "idle\n"; }));
  }

  // Ends the daemon with `sig` and starts a new one.
  void restart(int sig) {
    ASSERT_EQ(::kill(daemon->pid(), sig), 0);
    (void)daemon->wait();
    daemon.reset();
    startDaemon();
  }

  // `voxlet copy`, then what reached the clipboard ("" when nothing did).
  std::string copied() {
    if (voxlet("copy").out != "processing\n") return "";
    eventually([&] { return !bin.log("clipboard").empty(); });
    return bin.log("clipboard");
  }
};

TEST_F(RestartTest, PendingTextSurvivesTheDaemonsEnd) {
  home.setSetting("history", "on");
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    fs::remove(bin.logDir() + "/clipboard");
    startDaemon();
    dictateUntyped();
    ASSERT_TRUE(kept());

    // Never in clear: sealed with the journal's key, for this user alone.
    std::string file = home.read("run/voxlet.sock.pending");
    EXPECT_EQ(file.find("numbers"), std::string::npos);
    Result<JournalCipher> cipher = journalCipher(false);
    ASSERT_TRUE(cipher.ok());
    Result<std::string> plain = cipher.value.open(file);
    ASSERT_TRUE(plain.ok());
    EXPECT_NE(plain.value.find(kDaemonSentence), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(keptPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The network helper that made the request ends with the daemon, by
    // whatever signal.
    std::vector<int> helpers = testing::childrenNamed(daemon->pid(), "voxlet-net");
    ASSERT_EQ(helpers.size(), 1u);
    restart(sig);
    EXPECT_TRUE(eventually([&] { return ended(helpers[0]); }));
    EXPECT_EQ(copied(), kDaemonSentence);
    EXPECT_FALSE(kept());  // delivered: no longer kept
    ASSERT_TRUE(eventually([&] { return voxlet("status").out == "idle\n"; }));
    daemon.reset();
  }
}

TEST_F(RestartTest, KeptTextGoesAsSoonAsItIsNoLongerPending) {
  home.setSetting("history", "on");
  startDaemon();
  for (const char* word : {"copy", "cancel", "start"}) {
    SCOPED_TRACE(word);
    dictateUntyped();
    ASSERT_TRUE(kept());
    (void)voxlet(word);
    EXPECT_FALSE(kept());
    ASSERT_TRUE(eventually([&] { return voxlet("status").out != "processing\n"; }));
    (void)voxlet("cancel");
  }
}

TEST_F(RestartTest, TextPastItsMinuteIsNotRestored) {
  home.setSetting("history", "on");
  timings = "pending=1000";
  startDaemon();
  dictateUntyped();
  ASSERT_TRUE(kept());
  ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
  (void)daemon->wait();
  daemon.reset();
  std::this_thread::sleep_for(1200ms);
  startDaemon();
  EXPECT_FALSE(kept());
  EXPECT_EQ(copied(), "");
}

TEST_F(RestartTest, WithHistoryOffNothingIsWritten) {
  startDaemon();
  dictateUntyped();
  EXPECT_FALSE(kept());
  EXPECT_FALSE(fs::exists(home.settings() + "/history.key"));
  restart(SIGKILL);
  EXPECT_EQ(copied(), "");
}

TEST_F(RestartTest, FileThatIsNotKeptTextIsIgnoredAndRemoved) {
  home.setSetting("history", "on");
  Result<JournalCipher> cipher = journalCipher(true);
  ASSERT_TRUE(cipher.ok());
  JournalCipher otherKey(std::string(32, 'k'));
  auto sealed = [](const JournalCipher& c, const std::string& plain) { return c.seal(plain).value; };
  std::string good = sealed(cipher.value, R"({"pending":"Not this.","until":99999999999999})");
  std::string entry = sealed(cipher.value, R"({"At":"2026-01-01T00:00:00Z","Text":"Not this."})");
  struct Case {
    const char* what;
    std::function<void()> place;
  } cases[] = {
      {"garbage", [&] { home.write("run/voxlet.sock.pending", "not sealed at all", 0600); }},
      {"cut short", [&] { home.write("run/voxlet.sock.pending", good.substr(0, good.size() - 1), 0600); }},
      {"another key", [&] { home.write("run/voxlet.sock.pending", sealed(otherKey, R"({"pending":"Not this.","until":99999999999999})"), 0600); }},
      {"a journal entry", [&] { home.write("run/voxlet.sock.pending", entry, 0600); }},
      {"empty text", [&] { home.write("run/voxlet.sock.pending", sealed(cipher.value, R"({"pending":"","until":99999999999999})"), 0600); }},
      {"a link", [&] {
         home.write("elsewhere", good, 0600);
         fs::create_symlink(home.path("elsewhere"), keptPath());
       }},
      {"a fifo", [&] { ASSERT_EQ(::mkfifo(keptPath().c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.place();
    startDaemon();
    EXPECT_FALSE(kept());
    EXPECT_EQ(copied(), "");
    daemon.reset();
  }
  EXPECT_EQ(home.read("elsewhere"), good);  // a link's target is left alone
}

}  // namespace
}  // namespace voxlet
