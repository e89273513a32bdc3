#include "overlay/overlay.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using Args = std::vector<std::string>;

// Sessions are only compared by address.
alignas(8) char sessionA, sessionB;
const Session* const kA = reinterpret_cast<const Session*>(&sessionA);
const Session* const kB = reinterpret_cast<const Session*>(&sessionB);

std::string lineOf(const std::string& stage, const std::string& level, const std::string& target,
                   const std::string& engine, int64_t ms, bool pending) {
  return "{\"stage\":\"" + stage + "\",\"level\":" + level + ",\"target\":\"" + target +
         "\",\"engine\":\"" + engine + "\",\"ms\":" + std::to_string(ms) +
         ",\"pending\":" + (pending ? "true" : "false") + "}\n";
}

// The far end of a watcher connection, as `voxlet watch` holds it.
struct Client {
  Fd fd;
  std::string buf;
  bool closed = false;

  // The next whole line, or "" when none arrives within `limit` or the
  // overlay closed the connection.
  std::string next(std::chrono::milliseconds limit = 5000ms) {
    auto deadline = SteadyClock::now() + limit;
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl + 1);
        buf.erase(0, nl + 1);
        return line;
      }
      if (closed || !fill(deadline)) return "";
    }
  }

  // Reads everything until the overlay closes the connection; false when it
  // is still open after `limit`.
  bool drainToEnd(std::chrono::milliseconds limit = 5000ms) {
    auto deadline = SteadyClock::now() + limit;
    while (!closed)
      if (!fill(deadline)) return closed;
    return true;
  }

 private:
  bool fill(SteadyClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left < 0) return false;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n <= 0) {
      closed = true;
      return true;
    }
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
};

int openFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

class OverlayTest : public ::testing::Test {
 protected:
  OverlayTest() {
    bins_.install("notify-send");
    bins_.install("pw-play");
  }
  ~OverlayTest() override {
    overlay_.reset();
    // Feedback tasks write into this test's HOME; let them finish first.
    eventually([] { return feedbackTasksRunning() == 0; });
  }

  // A watcher on one end of a socket pair; the test holds the other end.
  Client watcher(int sendBuffer = 0) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    if (sendBuffer > 0) ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    overlay_->watch(Fd(fds[0]));
    Client c;
    c.fd = Fd(fds[1]);
    return c;
  }

  // What a stand-in was asked (each call's arguments), once every feedback
  // task is done.
  std::vector<Args> asked(const std::string& program) {
    EXPECT_TRUE(eventually([] { return feedbackTasksRunning() == 0; }));
    std::vector<Args> out;
    for (const auto& call : bins_.calls(program)) out.push_back(call.argv);
    return out;
  }
  std::vector<Args> notifications() { return asked("notify-send"); }

  static Args notification(const std::string& text) {
    return {"notify-send", "-t", "1700", "-h", "string:x-canonical-private-synchronous:voxlet", "Mossvale XP",
            text};
  }

  void clearLog(const std::string& program) {
    ::unlink((bins_.logDir() + "/" + program).c_str());
    ::unlink((bins_.logDir() + "/" + program + ".count").c_str());
  }

  testing::TempHome home_;
  testing::StandIns bins_{home_};
  OverlayTimings timings_{10ms, 100ms, 5000ms, 50ms};
  std::unique_ptr<Overlay> overlay_ = std::make_unique<Overlay>(timings_);
};

TEST_F(OverlayTest, LineFormatsEveryValue) {
  struct Case {
    double level;
    const char* text;
  } cases[] = {
      {0, "0.000"},      {0.5, "0.500"},     {0.12345, "0.123"},
      {0.9996, "1.000"}, {1, "1.000"},       {3, "1.000"},
      {-0.25, "0.000"},  {std::nan(""), "0.000"}, {std::numeric_limits<double>::infinity(), "1.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(overlay_->line("listening", c.level), lineOf("listening", c.text, "", "", 0, false));
  }
}

TEST_F(OverlayTest, LineStaysOneJsonObjectWhateverTheText) {
  std::string odd = "a\"b\\c\nd\x01";
  std::string text = overlay_->line(odd, 0);
  ASSERT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  auto parsed = parseJson(text);
  ASSERT_TRUE(parsed.ok()) << text;
  EXPECT_EQ(parsed.value["stage"], odd);
}

TEST_F(OverlayTest, SessionWritesEachStageInOrder) {
  Client w = watcher();
  EXPECT_EQ(w.next(), lineOf("idle", "0.000", "", "", 0, false));  // start-up stage

  overlay_->start(kA);
  EXPECT_EQ(w.next(), lineOf("starting", "0.000", "", "", 0, false));
  overlay_->setTarget(kA, "Terminal");  // carried by the next line, not written
  EXPECT_FALSE(overlay_->update(kA, "listening", 0.42));  // no overlay program
  EXPECT_EQ(w.next(), lineOf("listening", "0.420", "Terminal", "", 0, false));
  overlay_->update(kA, "transcribing", 0);
  EXPECT_EQ(w.next(), lineOf("transcribing", "0.000", "Terminal", "", 0, false));
  overlay_->recognized(kA, "Groq", 1234);
  EXPECT_EQ(w.next(), lineOf("finishing", "0.000", "Terminal", "Groq", 1234, false));
  overlay_->end("Typed", false);
  EXPECT_EQ(w.next(), lineOf("done", "0.000", "", "Groq", 1234, false));
  // The return-to-idle timer keeps the last engine and latency.
  EXPECT_EQ(w.next(), lineOf("idle", "0.000", "", "Groq", 1234, false));

  // A new session clears them.
  overlay_->start(kB);
  EXPECT_EQ(w.next(), lineOf("starting", "0.000", "", "", 0, false));
}

TEST_F(OverlayTest, EmptyStageIsWrittenAsIdle) {
  Client w = watcher();
  w.next();
  overlay_->start(kA);
  w.next();
  overlay_->update(kA, "", 0.3);
  EXPECT_EQ(w.next(), lineOf("idle", "0.300", "", "", 0, false));
}

TEST_F(OverlayTest, OtherSessionsChangeNothing) {
  Client w = watcher();
  w.next();
  overlay_->start(kA);
  w.next();
  EXPECT_TRUE(overlay_->update(kB, "listening", 0.9));
  EXPECT_TRUE(overlay_->update(nullptr, "listening", 0.9));
  overlay_->setTarget(kB, "Browser");
  overlay_->recognized(kB, "Offline", 77);
  // The owner's next line shows none of it, and nothing came before it.
  overlay_->update(kA, "transcribing", 0);
  EXPECT_EQ(w.next(), lineOf("transcribing", "0.000", "", "", 0, false));

  // After `end` the old owner is no owner either.
  overlay_->end("Cancelled", false);
  w.next();
  EXPECT_TRUE(overlay_->update(kA, "listening", 0.5));
  EXPECT_EQ(notifications(), std::vector<Args>{notification("Cancelled")});
}

TEST_F(OverlayTest, WithoutProgramEveryOutcomeIsNotified) {
  struct Case {
    const char* message;
    const char* engine;
    const char* stage;
    std::string notified;
  } cases[] = {
      {"Typed", "Groq", "done", "Typed"},
      {"Typed with basic cleanup", "Fallback", "done", "Typed with basic cleanup \xC2\xB7 offline fallback"},
      {"Copied to clipboard", "Fallback", "copied", "Copied to clipboard \xC2\xB7 offline fallback"},
      {"Copied to clipboard", "Offline", "copied", "Copied to clipboard"},
      {"Captured", "Fallback", "idle", "Captured"},
      {"Cancelled", "", "idle", "Cancelled"},
      {"Clip too short", "Fallback", "error", "Clip too short"},
      {"Typing paused. Use voxlet copy within 60 seconds for remaining text", "Groq", "error",
       "Typing paused. Use voxlet copy within 60 seconds for remaining text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    clearLog("notify-send");
    overlay_ = std::make_unique<Overlay>(timings_);
    Client w = watcher();
    w.next();
    overlay_->start(kA);
    w.next();
    if (*c.engine) {
      overlay_->recognized(kA, c.engine, 5);
      w.next();
    }
    overlay_->end(c.message, false);
    EXPECT_EQ(w.next(), lineOf(c.stage, "0.000", "", c.engine, *c.engine ? 5 : 0, false));
    EXPECT_EQ(notifications(), std::vector<Args>{notification(c.notified)});
  }
}

TEST_F(OverlayTest, PendingTextIsShownUntilCleared) {
  Client w = watcher();
  w.next();
  overlay_->start(kA);
  w.next();
  overlay_->end("Typing paused. Use voxlet copy within 60 seconds for remaining text", true);
  EXPECT_EQ(w.next(), lineOf("error", "0.000", "", "", 0, true));
  EXPECT_EQ(w.next(), lineOf("idle", "0.000", "", "", 0, true));
  overlay_->clearPending();
  EXPECT_EQ(w.next(), lineOf("idle", "0.000", "", "", 0, false));
  overlay_->clearPending();  // nothing pending: nothing written
  overlay_->start(kB);
  EXPECT_EQ(w.next(), lineOf("starting", "0.000", "", "", 0, false));
}

TEST_F(OverlayTest, NewSessionStopsTheReturnToIdle) {
  Client w = watcher();
  w.next();
  overlay_->start(kA);
  w.next();
  overlay_->end("Typed", false);
  w.next();
  overlay_->start(kB);
  EXPECT_EQ(w.next(), lineOf("starting", "0.000", "", "", 0, false));
  // Several timer periods pass without an "idle" line.
  EXPECT_EQ(w.next(timings_.returnToIdle * 5), "");
}

TEST_F(OverlayTest, ReturnToIdleWaitsForTheLatestEnd) {
  timings_.returnToIdle = 300ms;
  overlay_ = std::make_unique<Overlay>(timings_);
  Client w = watcher();
  w.next();
  overlay_->end("Typed", false);
  w.next();
  auto secondEnd = SteadyClock::now();
  overlay_->end("Copied to clipboard", false);
  EXPECT_EQ(w.next(), lineOf("copied", "0.000", "", "", 0, false));
  EXPECT_EQ(w.next(), lineOf("idle", "0.000", "", "", 0, false));
  EXPECT_GE(SteadyClock::now() - secondEnd, timings_.returnToIdle);
}

TEST_F(OverlayTest, NewWatcherGetsTheCurrentStageAtOnce) {
  Client first = watcher();
  first.next();
  overlay_->start(kA);
  first.next();
  overlay_->setTarget(kA, "Prompt");
  overlay_->update(kA, "listening", 0.7);
  first.next();

  Client second = watcher();
  EXPECT_EQ(second.next(), lineOf("listening", "0.000", "Prompt", "", 0, false));
  // The watchers already there get nothing new for it; the next line goes
  // to both.
  EXPECT_EQ(first.next(200ms), "");
  overlay_->update(kA, "listening", 0.25);
  std::string next = lineOf("listening", "0.250", "Prompt", "", 0, false);
  EXPECT_EQ(first.next(), next);
  EXPECT_EQ(second.next(), next);
}

TEST_F(OverlayTest, WatcherThatStopsReadingIsDropped) {
  Client stalled = watcher(4096);
  Client healthy = watcher();
  overlay_->start(kA);
  size_t healthyLines = 0;
  // The stalled client never reads; were it waited for, each update would
  // take the whole write deadline and the client would never be closed.
  for (int i = 0; i < 2000; ++i) {
    overlay_->update(kA, "listening", 0.5);
    while (!healthy.next(0ms).empty()) ++healthyLines;
  }
  while (!healthy.next(200ms).empty()) ++healthyLines;
  EXPECT_EQ(healthyLines, 2000u + 2u);  // its watch line, "starting", the updates
  EXPECT_TRUE(stalled.drainToEnd());
  EXPECT_LT(stalled.buf.size(), 2000u * 50u);
}

TEST_F(OverlayTest, WatcherThatSpeaksIsClosed) {
  Client w = watcher();
  w.next();
  ASSERT_EQ(::send(w.fd.get(), "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(w.drainToEnd());
}

TEST_F(OverlayTest, WatcherThatHangsUpIsRemoved) {
  int before = openFds();
  {
    Client w = watcher();
    w.next();
  }
  EXPECT_TRUE(eventually([&] { return openFds() == before; }));
  // Later lines go to nobody and do not fail.
  overlay_->start(kA);
  EXPECT_FALSE(overlay_->update(kA, "listening", 0.1));
}

// The thread stacks this process holds: anonymous mappings of about the
// default stack size. A thread that has ended keeps its stack until it is
// joined.
int threadStacks() {
  pthread_attr_t attr;
  size_t stack = 0;
  if (::pthread_getattr_default_np(&attr) != 0) return -1;
  ::pthread_attr_getstacksize(&attr, &stack);
  ::pthread_attr_destroy(&attr);
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    int nameAt = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &from, &to, perms, &nameAt) < 3) continue;
    bool anonymous = nameAt == 0 || static_cast<size_t>(nameAt) >= line.size();
    unsigned long size = to - from;
    if (anonymous && perms[0] == 'r' && size + (64 << 10) >= stack && size <= stack + (64 << 10)) ++n;
  }
  return n;
}

TEST_F(OverlayTest, WatchersThatLeaveGiveTheirThreadsBack) {
  int before = threadStacks();
  ASSERT_GE(before, 0);
  {
    std::vector<Client> crowd;
    for (int i = 0; i < 60; ++i) crowd.push_back(watcher());
    for (auto& w : crowd) w.next();
    // Some may reuse stacks the thread library kept from earlier threads.
    ASSERT_GE(threadStacks(), before + 50);
  }
  // With no further watcher to come, the readers are still joined: the
  // thread library keeps a few stacks for reuse, not sixty.
  EXPECT_TRUE(eventually([&] { return threadStacks() <= before + 10; })) << threadStacks() - before;
}

TEST_F(OverlayTest, DestroyingClosesWatchersAndStopsTheTimer) {
  timings_.returnToIdle = 60s;  // a destructor that waited for it would hang the test
  overlay_ = std::make_unique<Overlay>(timings_);
  Client w = watcher();
  w.next();
  overlay_->end("Typed", false);
  w.next();
  overlay_.reset();  // the timer is armed and the reader waits
  EXPECT_TRUE(w.drainToEnd());
  EXPECT_EQ(w.buf, "");
}

// --- notify and chime ---

TEST_F(OverlayTest, NotifyPassesTheTextAsOneArgument) {
  notify("Check the port number. For clarity, say TCP port followed by each digit.");
  EXPECT_EQ(notifications(),
            std::vector<Args>{notification(
                "Check the port number. For clarity, say TCP port followed by each digit.")});
}

TEST_F(OverlayTest, HangingNotifierIsKilledAndNeverBlocks) {
  bins_.put("notify-send.delay", "60");
  bins_.put("pw-play.delay", "60");
  notify("Listening");
  chime("on");
  EXPECT_EQ(feedbackTasksRunning(), 2);  // both still running: the calls did not wait
  EXPECT_TRUE(eventually([] { return feedbackTasksRunning() == 0; }, 10s));
  EXPECT_EQ(notifications(), std::vector<Args>{notification("Listening")});
}

// One at a time, in the order asked: a slow first notification holds the
// next back rather than letting it overtake.
TEST_F(OverlayTest, NotificationsGoOutOneAtATimeInOrder) {
  bins_.put("notify-send.delay.1", "0.4");
  notify("Listening");
  notify("Recording failed");
  notify("Listening");
  ASSERT_TRUE(eventually([&] { return bins_.calls("notify-send").size() == 1; }));
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(bins_.calls("notify-send").size(), 1u);  // the first is still on its way
  EXPECT_EQ(notifications(),
            (std::vector<Args>{notification("Listening"), notification("Recording failed"), notification("Listening")}));
}

TEST_F(OverlayTest, ChimePlaysTheCueUnlessTurnedOff) {
  struct Case {
    const char* setting;  // nullptr: no setting file
    bool plays;
  } cases[] = {{nullptr, true}, {"on", true}, {"off", false}, {" off\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(none)");
    clearLog("pw-play");
    ::unlink((home_.settings() + "/chime").c_str());
    if (c.setting) home_.setSetting("chime", c.setting);
    chime("off");
    std::vector<Args> expected;
    if (c.plays) expected.push_back({"pw-play", home_.path(".local/share/voxlet/ui/off.wav")});
    EXPECT_EQ(asked("pw-play"), expected);
  }
}

TEST_F(OverlayTest, FailingProgramsAreIgnored) {
  bins_.put("notify-send.exit", "1");
  bins_.put("pw-play.exit", "1");
  notify("No pending text to copy");
  chime("on");
  EXPECT_TRUE(eventually([] { return feedbackTasksRunning() == 0; }));
  // Missing programs too.
  ::unlink((bins_.bin() + "/notify-send").c_str());
  ::unlink((bins_.bin() + "/pw-play").c_str());
  bins_.isolate({});
  notify("Listening");
  chime("on");
  EXPECT_TRUE(eventually([] { return feedbackTasksRunning() == 0; }));
  EXPECT_EQ(notifications(), std::vector<Args>{notification("No pending text to copy")});
}

}  // namespace
}  // namespace voxlet
