// The dictation road end to end: the real `voxlet serve` with stand-in
// desktop programs and the fake cloud, driven by the real `voxlet` client.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "base/process.h"
#include "base/unix_socket.h"
#include "store/journal.h"
#include "testing/daemon_fixture.h"
#include "testing/fake_cloud.h"
#include "testing/harness.h"
#include "testing/model_pack.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Client;
using testing::eventually;
using testing::FakeCloud;
using testing::Reply;
using testing::StandIns;
using testing::TempHome;

const char* kKey = "gsk_test_Zq7Kx2VbN4mP9rT1";
const char* kEditor = R"({"address":"0xe1","class":"gedit","title":"notes.txt","pid":4242})";
const char* kOther = R"({"address":"0xb2","class":"gedit","title":"other.txt","pid":4343})";
// Stays local under the default mode: plain app, closing punctuation, no
// filler and no request phrase.
const char* kSentence =
    "The quarterly report shows steady growth in every region this year and the numbers look good overall.";

// An editor (pid 4242, the focused window's) whose focused field holds
// "Dear team," with the caret at its end.
const char* kFieldTree = R"({"applications":[{"pid":4242,"children":[
  {"role":"text","states":["focused","editable"],"text":"Dear team,"}]}]})";
const char* kPasswordTree = R"({"applications":[{"pid":4242,"children":[
  {"role":"password_text","states":["focused","editable"],"text":"hunter2"}]}]})";

// A raw connection to the control socket.
Fd connectTo(const std::string& socketPath) {
  auto conn = connectUnix(socketPath);
  EXPECT_TRUE(conn.ok()) << conn.err.message();
  return std::move(conn.value);
}

class DaemonTest : public testing::DaemonWorldTest {
 protected:
  DaemonTest() : DaemonWorldTest(testing::DaemonOptions::logged(kSentence)) {}

  void TearDown() override {
    DaemonWorldTest::TearDown();
    ::unsetenv("VOXLET_TEST_TIMINGS");
  }

  // Starts `voxlet serve` with the key in its environment, its output going
  // to HOME/daemon.out, and waits until it answers.
  void startDaemon(const std::string& timings = "pending=2000", const std::string& binary = VOXLET_BINARY) {
    // Room for a busy machine in the compositor and probe queries.
    this->timings = timings + ",compositor=5000,probe=5000";
    this->binary = binary;
    ::setenv("VOXLET_TEST_TIMINGS", this->timings.c_str(), 1);
    DaemonWorldTest::startDaemon();
  }

  // Starts listening and waits until the recorder has written its whole clip.
  void record(const std::string& word = "toggle") {
    fs::remove(fs::path(bin.logDir()) / "pw-record.written");
    ASSERT_EQ(voxlet(word).out, "listening\n");
    recorded();
  }

  // Waits until the recorder has written its whole clip.
  void recorded() const {
    ASSERT_TRUE(eventually([&] { return !bin.log("pw-record.written").empty(); })) << bin.log("pw-record");
  }

  // The samples of the last clip the fake cloud was sent to transcribe.
  std::string uploadedClip() const {
    auto requests = cloud.requests("audio/transcriptions");
    if (requests.empty() || !requests.back().part("file")) return "(no clip uploaded)";
    auto pcm = testing::uploadedPcm(*requests.back().part("file"));
    return pcm.ok() ? pcm.value : pcm.err.message();
  }

  std::string typed() const {
    std::string all;
    for (const auto& call : bin.calls("typed")) all += call.input;
    return all;
  }


  int focusQueries() const {
    int n = 0;
    for (const auto& call : bin.calls("hyprctl"))
      if (call.argv.size() > 1 && call.argv[1] == "activewindow") ++n;
    return n;
  }

  bool idleAgain() const {
    return eventually([&] { return voxlet("status").out == "idle\n"; });
  }
};

// A `voxlet watch` client kept running; its output lines.
class Watcher {
 public:
  explicit Watcher(const std::string& socketPath) : fd_(connectTo(socketPath)) {
    EXPECT_TRUE(writeAll(fd_.get(), "watch\n", 6).ok());
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard<std::mutex> lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Watcher() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    reader_.join();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  Fd fd_;
  std::thread reader_;
  std::mutex mu_;
  std::string text_;
};

std::string overlayLine(const std::string& stage, const std::string& target, const std::string& engine,
                        const std::string& ms, bool pending) {
  return R"({"stage":")" + stage + R"(","level":0.000,"target":")" + target + R"(","engine":")" + engine +
         R"(","ms":)" + ms + R"(,"pending":)" + (pending ? "true" : "false") + "}";
}

TEST_F(DaemonTest, ToggleTwiceTypesTheTranscriptInCheckedChunks) {
  startDaemon();
  Watcher watch(socketPath());
  ASSERT_TRUE(eventually([&] { return watch.lines().size() == 1; }));

  record();
  EXPECT_EQ(voxlet("toggle").out, "processing\n");
  ASSERT_TRUE(eventually([&] { return typed() == kSentence; })) << typed();
  ASSERT_TRUE(idleAgain());
  // The whole clip the recorder wrote reached the cloud, its end included.
  EXPECT_TRUE(uploadedClip() == testing::speechLikePcm(9600)) << uploadedClip().size();

  // Every chunk went through wtype (no ydotool socket), 32 bytes at most,
  // with a focus query before the first and after each (one more for the
  // session's start).
  auto chunks = bin.calls("typed");
  ASSERT_EQ(chunks.size(), 4u);
  for (const auto& c : chunks) {
    EXPECT_EQ(c.argv, (std::vector<std::string>{"wtype", "-"}));
    EXPECT_LE(c.input.size(), 32u);
  }
  EXPECT_EQ(focusQueries(), 1 + 1 + 4);

  // The overlay lines, level updates aside, in order.
  ASSERT_TRUE(eventually([&] {
    auto l = watch.lines();
    return !l.empty() && l.back().find("\"stage\":\"idle\"") != std::string::npos && l.size() > 4;
  }));
  std::vector<std::string> lines;
  std::string ms;
  for (const auto& l : watch.lines()) {
    if (l.find("\"level\":0.000") == std::string::npos) {
      EXPECT_TRUE(std::regex_match(l, std::regex(R"(\{"stage":"listening","level":(0\.\d{3}|1\.000),"target":"App","engine":"","ms":0,"pending":false\})")))
          << l;
      continue;
    }
    std::smatch m;
    if (std::regex_search(l, m, std::regex(R"("stage":"finishing".*"ms":(\d+))"))) ms = m[1];
    lines.push_back(l);
  }
  ASSERT_FALSE(ms.empty());
  std::vector<std::string> want = {
      overlayLine("idle", "", "", "0", false),
      overlayLine("starting", "", "", "0", false),
      overlayLine("listening", "App", "", "0", false),
      overlayLine("transcribing", "App", "", "0", false),
      overlayLine("cleaning", "App", "", "0", false),
      overlayLine("finishing", "App", "Groq", ms, false),
      overlayLine("done", "", "Groq", ms, false),
      overlayLine("idle", "", "Groq", ms, false),
  };
  EXPECT_EQ(lines, want);

  // Without an overlay program the stages and the outcome are notified.
  EXPECT_TRUE(eventually([&] { return notifications().size() == 3; }));
  EXPECT_EQ(notifications(), (std::vector<std::string>{"Listening", "Transcribing", "Typed"}));
}

TEST_F(DaemonTest, ClipboardDeliveryCopiesTheDocument) {
  startDaemon();
  record("clipboard");
  EXPECT_EQ(voxlet("stop").out, "processing\n");
  ASSERT_TRUE(eventually([&] { return bin.log("clipboard") == kSentence; })) << bin.log("clipboard");
  ASSERT_TRUE(idleAgain());
  auto calls = bin.calls("wl-copy");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"wl-copy", "--sensitive"}));
  EXPECT_TRUE(bin.calls("typed").empty());
  EXPECT_TRUE(eventually([&] { return lastNotification() == "Copied to clipboard"; }));
}

// Learned rules that each double the text: the dictation still ends, with
// the text grown only as far as the shaping limit lets it.
TEST_F(DaemonTest, SelfRepeatingRulesStillEndTheDictation) {
  std::string rules;
  for (int i = 0; i < 30; ++i) rules += "a=a a\n";
  home.setSetting("learned.txt", rules);
  cloud.answer("audio/transcriptions", Reply::transcript("a b"));
  startDaemon();
  record("clipboard");
  EXPECT_EQ(voxlet("stop").out, "processing\n");
  ASSERT_TRUE(eventually([&] { return !bin.calls("wl-copy").empty(); }, 20000ms)) << voxlet("status").out;
  ASSERT_TRUE(idleAgain());
  std::string want;
  for (int i = 0; i < 1 << 11; ++i) want += "a ";
  want += "b";
  EXPECT_TRUE(bin.log("clipboard") == want) << bin.log("clipboard").size() << " bytes";
  EXPECT_TRUE(eventually([&] { return lastNotification() == "Copied to clipboard"; }));
}

TEST_F(DaemonTest, CaptureWritesTheTranscriptToTheClient) {
  startDaemon();
  Ctx ctx = Context::withTimeout(Context::background(), 20s);
  ProcessResult captured;
  std::thread client([&] { captured = runProcess(ctx, {{VOXLET_BINARY, "capture"}}); });
  ASSERT_TRUE(eventually([&] { return voxlet("status").out == "listening\n"; }));
  recorded();
  EXPECT_EQ(voxlet("stop").out, "processing\n");
  client.join();
  EXPECT_TRUE(captured.err.ok()) << captured.err.message();
  EXPECT_EQ(captured.output, kSentence);  // no newline added
  EXPECT_TRUE(idleAgain());
  EXPECT_TRUE(bin.calls("typed").empty());
}

TEST_F(DaemonTest, CaptureWhileListeningIsRefused) {
  startDaemon();
  record("start");
  Client c = voxlet("capture");
  EXPECT_EQ(c.out, "unknown command or service unavailable\n");
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(voxlet("status").out, "listening\n");
}

TEST_F(DaemonTest, CancelWhileListeningDropsTheRecording) {
  startDaemon();
  record("start");
  EXPECT_EQ(voxlet("start").out, "listening\n");
  Client c = voxlet("cancel");
  EXPECT_EQ(c.out, "idle\n");
  EXPECT_EQ(c.status, 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(voxlet("status").out, "idle\n");
  EXPECT_TRUE(cloud.requests("audio/transcriptions").empty());
  EXPECT_TRUE(bin.calls("typed").empty());
  ASSERT_TRUE(eventually([&] { return lastNotification() == "Cancelled"; }));
}

TEST_F(DaemonTest, FocusMovingDuringTheSecondChunkLeavesItAndTheRestPending) {
  // The session's focus, the query before the first chunk and the one after
  // it see the editor; the one after the second chunk finds another window,
  // so the second chunk may have gone partly elsewhere: it stays pending.
  bin.put("hyprctl.windows", std::string(kEditor) + "\n" + kEditor + "\n" + kEditor + "\n" + kOther + "\n");
  startDaemon("pending=2500");
  record();
  voxlet("toggle");
  ASSERT_TRUE(eventually([&] { return bin.calls("typed").size() == 2; }));
  ASSERT_TRUE(idleAgain());
  std::string done = typed();
  ASSERT_EQ(done.size(), 64u);
  std::string rest = std::string(kSentence).substr(32);
  EXPECT_TRUE(eventually(
      [&] { return lastNotification() == "Typing paused. Use voxlet copy within 60 seconds for remaining text"; }));

  EXPECT_EQ(voxlet("copy").out, "processing\n");
  ASSERT_TRUE(eventually([&] { return bin.log("clipboard") == rest; })) << bin.log("clipboard");
  ASSERT_TRUE(idleAgain());
  EXPECT_EQ(bin.calls("typed").size(), 2u);
}

TEST_F(DaemonTest, PendingTextExpires) {
  bin.put("wtype.exit", "1");
  startDaemon("pending=800");
  record();
  voxlet("toggle");
  ASSERT_TRUE(eventually([&] { return bin.calls("typed").size() == 1; }));
  ASSERT_TRUE(idleAgain());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(voxlet("copy").out, "idle\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(bin.calls("wl-copy").empty());
  EXPECT_TRUE(eventually([&] { return lastNotification() == "No pending text to copy"; }));
}

TEST_F(DaemonTest, StartingAgainDropsPendingText) {
  bin.put("wtype.exit", "1");
  startDaemon("pending=30000");
  record();
  voxlet("toggle");
  ASSERT_TRUE(eventually([&] { return bin.calls("typed").size() == 1; }));
  ASSERT_TRUE(idleAgain());
  record("start");
  EXPECT_EQ(voxlet("cancel").out, "idle\n");
  EXPECT_EQ(voxlet("copy").out, "idle\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(bin.calls("wl-copy").empty());
}

// Every failing delivery keeps the undelivered text for `voxlet copy`.
TEST_F(DaemonTest, FailedDeliveriesKeepTheTextPending) {
  struct Case {
    const char* name;
    const char* word;
    std::function<void(StandIns&)> breakIt;
    const char* message;
    std::string pending;
  } cases[] = {
      {"typing program fails", "start", [](StandIns& b) { b.put("wtype.exit.1", "1"); },
       "Typing paused. Use voxlet copy within 60 seconds for remaining text", kSentence},
      {"focus lost before typing", "start",
       [](StandIns& b) { b.put("hyprctl.windows", std::string(kEditor) + "\n" + kOther + "\n"); },
       "Typing paused. Use voxlet copy within 60 seconds for remaining text", kSentence},
      {"clipboard missing", "clipboard", [](StandIns& b) { b.put("wl-copy.exit.1", "1"); },
       "Clipboard unavailable. Retry with voxlet copy or paste within 60 seconds", kSentence},
      // The field never shows the typed text, so the check after typing fails
      // and the whole text as typed (with its separating space) waits.
      {"verification failed", "start",
       [this](StandIns& b) {
         home.setSetting("verify", "on");
         b.put("atspi.json", kFieldTree);
       },
       "Could not verify typing. Check the field. Use Copy pending text for the full transcript.",
       std::string(" ") + kSentence},
  };
  startDaemon("pending=30000");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"wtype.exit.1", "wl-copy.exit.1", "hyprctl.windows", "hyprctl.windows.at", "wtype.count",
                          "wl-copy.count", "hyprctl.count", "typed", "wtype", "wl-copy", "clipboard", "atspi.json",
                          "pw-record"})
      fs::remove(fs::path(bin.logDir()) / f);
    home.setSetting("verify", "off");
    c.breakIt(bin);
    record(c.word);
    voxlet("stop");
    ASSERT_TRUE(eventually([&] { return lastNotification() == c.message; }))
        << lastNotification();
    ASSERT_TRUE(idleAgain());
    EXPECT_EQ(voxlet("copy").out, "processing\n");
    ASSERT_TRUE(eventually([&] { return bin.log("clipboard") == c.pending; })) << bin.log("clipboard");
    ASSERT_TRUE(idleAgain());
  }
}

TEST_F(DaemonTest, PasswordFieldDiscardsTheDictation) {
  home.setSetting("verify", "on");
  bin.put("atspi.json", kPasswordTree);
  startDaemon("pending=30000");
  record();
  voxlet("toggle");
  ASSERT_TRUE(eventually([&] {
    return lastNotification() == "Password field. Dictation discarded";
  }));
  ASSERT_TRUE(idleAgain());
  EXPECT_TRUE(bin.calls("typed").empty());
  EXPECT_EQ(voxlet("copy").out, "idle\n");  // nothing kept
  EXPECT_TRUE(eventually([&] { return lastNotification() == "No pending text to copy"; }));
}

TEST_F(DaemonTest, CaptureClientThatStopsReadingLeavesTheTextPending) {
  // More text than a socket buffer holds, to a client that never reads.
  std::string big;
  while (big.size() < 600000) big += "The numbers look good overall. ";
  big = big.substr(0, big.size() - 1);
  cloud.answer("audio/transcriptions", Reply::transcript(big));
  startDaemon("pending=30000");

  Fd conn = connectTo(socketPath());
  ASSERT_TRUE(writeAll(conn.get(), "capture\n", 8).ok());
  recorded();
  voxlet("stop");
  ASSERT_TRUE(eventually(
      [&] { return lastNotification() == "Editor unavailable. Use voxlet copy within 60 seconds"; },
      20000ms));
  ASSERT_TRUE(idleAgain());
  EXPECT_EQ(voxlet("copy").out, "processing\n");
  ASSERT_TRUE(eventually([&] { return bin.log("clipboard").size() == big.size(); }, 20000ms));
  EXPECT_EQ(bin.log("clipboard"), big);
}

TEST_F(DaemonTest, SecondDaemonFailsAndTheFirstKeepsServing) {
  startDaemon();
  ::setenv("GROQ_API_KEY", kKey, 1);
  Client second = voxlet("serve");
  ::unsetenv("GROQ_API_KEY");
  EXPECT_EQ(second.out, "already running\n");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(voxlet("status").out, "idle\n");
}

TEST_F(DaemonTest, BadClientsLeaveTheDaemonServing) {
  startDaemon("pending=30000");
  record("start");
  auto connect = [&] { return connectTo(socketPath()); };
  auto answer = [](int fd) {
    std::string got;
    char buf[64];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  };

  // A silent client is dropped after about a second, without a reply.
  Fd silent = connect();
  auto before = SteadyClock::now();
  EXPECT_EQ(answer(silent.get()), "");
  auto waited = SteadyClock::now() - before;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);

  // Long words, bytes that are not UTF-8, case and extra words: no reply.
  for (std::string word : {std::string(40, 's'), std::string("status") + std::string(40, 'x'),
                           std::string("\xFF\xFE\xFD\n"), std::string("Status\n"), std::string("status now\n"),
                           std::string("stop\0\n", 6)}) {
    Fd fd = connect();
    ASSERT_TRUE(writeAll(fd.get(), word.data(), word.size()).ok());
    EXPECT_EQ(answer(fd.get()), "") << word;
  }
  // Surrounding white space is allowed.
  {
    Fd fd = connect();
    ASSERT_TRUE(writeAll(fd.get(), "  status \n", 10).ok());
    EXPECT_EQ(answer(fd.get()), "listening\n");
  }

  // A burst of 200 connections, every one answered.
  std::vector<std::thread> burst;
  std::atomic<int> answered{0};
  for (int i = 0; i < 200; ++i)
    burst.emplace_back([&] {
      Fd fd = connect();
      if (writeAll(fd.get(), "status\n", 7).ok() && answer(fd.get()) == "listening\n") answered++;
    });
  for (auto& t : burst) t.join();
  EXPECT_EQ(answered.load(), 200);
  EXPECT_EQ(voxlet("status").out, "listening\n");
  EXPECT_EQ(voxlet("stop").out, "processing\n");
  EXPECT_TRUE(eventually([&] { return typed() == kSentence; }));
}

TEST_F(DaemonTest, TheKeyNeverLeaks) {
  // Stand-ins that keep their environment.
  for (const char* name : {"notify-send", "wtype", "pw-record", "hyprctl"}) {
    std::string real = home.path(std::string("bin/") + name + ".real");
    fs::rename(home.path(std::string("bin/") + name), real);
    bin.script(name, std::string("/usr/bin/env >> \"$VOXLET_STANDIN_LOG/env\"\nexec \"") + real + "\" \"$@\"");
  }
  startDaemon();
  record();
  voxlet("toggle");
  ASSERT_TRUE(eventually([&] { return typed() == kSentence; }));
  ASSERT_TRUE(idleAgain());
  voxlet("copy");  // a notification with nothing pending

  // The cloud got it, as it must...
  auto requests = cloud.requests("audio/transcriptions");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kKey);
  // ...and nothing else: no child's environment, no file, no output.
  ASSERT_FALSE(bin.log("env").empty());
  for (const auto& entry : fs::recursive_directory_iterator(home.root())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find(kKey), std::string::npos) << entry.path();
  }
  std::ifstream environ("/proc/" + std::to_string(daemon->pid()) + "/environ", std::ios::binary);
  std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
  EXPECT_EQ(env.find(kKey), std::string::npos);
}

TEST_F(DaemonTest, ClientErrors) {
  Client none = voxlet("status");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("voxlet.sock"), std::string::npos) << none.out;

  startDaemon();
  Client unknown = voxlet("dance");
  EXPECT_EQ(unknown.out, "unknown command or service unavailable\n");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(voxlet("status").out, "idle\n");

  auto res = runProcess(Context::background(), {{"sh", "-c", "\"$0\" 2>&1; echo \"[exit $?]\"", VOXLET_BINARY}});
  EXPECT_EQ(res.output,
            "usage: voxlet serve|start|stop|toggle|cancel|paste|clipboard|copy|status|doctor|settings|studio|capture\n"
            "[exit 1]\n");
  res = runProcess(Context::background(),
                   {{"sh", "-c", "XDG_RUNTIME_DIR= \"$0\" 2>&1; echo \"[exit $?]\"", VOXLET_BINARY}});
  EXPECT_EQ(res.output, "no desktop session\n[exit 1]\n");
}

TEST_F(DaemonTest, DoctorReportsThenAsksForStatus) {
  startDaemon();
  // A user manager that has the session's environment.
  bin.script("systemctl", "printf 'WAYLAND_DISPLAY=wayland-1\\nHYPRLAND_INSTANCE_SIGNATURE=s\\n"
                          "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/bus\\n'");
  Client c = voxlet("doctor");
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_NE(c.out.find("pw-record available\nstdbuf available\nhyprctl available\n"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("Default microphone found\nField probe via python with AT-SPI bindings\nidle\n"),
            std::string::npos)
      << c.out;

  // Missing from the stand-ins, and from the rest of PATH too, whatever
  // this machine has installed.
  fs::remove(home.path("bin/wtype"));
  bin.isolate({"sh", "stdbuf"});
  c = voxlet("doctor");
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("wtype missing\n"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("check required desktop tools\n"), std::string::npos) << c.out;
  EXPECT_EQ(c.out.find("idle"), std::string::npos) << c.out;
}

// libcurl and libcrypto are loaded only where they are needed: never by a
// client command nor by the daemon, whose requests a network helper process
// makes; the helper runs from the first request (the warm-up at a start)
// until the session has ended and the warm window has passed, however long
// the recording.
TEST_F(DaemonTest, HttpAndCryptoLibrariesLiveInAHelperThatEndsAfterTheWarmWindow) {
  startDaemon("pending=2000,warm=1500");
  auto loaded = [](const std::string& listing) {
    std::vector<std::string> found;
    for (const char* lib : {"libcurl", "libcrypto"})
      if (listing.find(lib) != std::string::npos) found.push_back(lib);
    return found;
  };
  // The loader reports every library it loads under LD_DEBUG=libs.
  auto client = runProcess(Context::withTimeout(Context::background(), 20s),
                           {{"sh", "-c", "LD_DEBUG=libs \"$0\" status 2>&1", VOXLET_BINARY}});
  ASSERT_NE(client.output.find("calling init"), std::string::npos) << client.output;
  EXPECT_EQ(loaded(client.output), std::vector<std::string>{}) << client.output;
  // Nor the Studio's HTTP server and TLS libraries: only `voxlet studio` runs them.
  for (const char* lib : {"libcpp-httplib", "libssl"})
    EXPECT_EQ(client.output.find(lib), std::string::npos) << lib << "\n" << client.output;

  const int daemonPid = daemon->pid();
  auto daemonLoads = [&] {
    std::ifstream in("/proc/" + std::to_string(daemonPid) + "/maps");
    std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(maps.find("libc.so"), std::string::npos);
    return loaded(maps);
  };
  auto helpers = [&] { return testing::childrenNamed(daemonPid, "voxlet-net"); };
  EXPECT_EQ(daemonLoads(), std::vector<std::string>{});
  EXPECT_EQ(helpers(), std::vector<int>{});

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("dictation " + std::to_string(round + 1));
    record();
    ASSERT_TRUE(eventually([&] { return helpers().size() == 1; }));
    int helper = helpers()[0];
    EXPECT_TRUE(testing::mapsFile(helper, "libcurl"));
    // Recording on past the warm window keeps the same helper.
    std::this_thread::sleep_for(2000ms);
    EXPECT_EQ(helpers(), std::vector<int>{helper});
    EXPECT_EQ(voxlet("toggle").out, "processing\n");
    ASSERT_TRUE(eventually([&] { return typed().size() == (round + 1) * std::string(kSentence).size(); }))
        << typed();
    EXPECT_EQ(daemonLoads(), std::vector<std::string>{});
    ASSERT_TRUE(idleAgain());
    // The session is over: the helper goes a warm window later.
    EXPECT_TRUE(eventually([&] { return helpers().empty(); }));
  }
  EXPECT_EQ(cloud.requests("audio/transcriptions").size(), 2u);
}

// An upgrade replaces the executable under a running daemon: its network
// helper is still the program the daemon runs, whatever the file now holds.
TEST_F(DaemonTest, DictatesAfterItsExecutableIsReplaced) {
  fs::create_directories(home.path("old"));
  const std::string old = home.path("old/voxlet");
  fs::copy_file(VOXLET_BINARY, old);
  startDaemon("pending=2000", old);
  fs::remove(old);
  bin.script("stranger", "exit 3");
  fs::copy_file(home.path("bin/stranger"), old);
  record();
  EXPECT_EQ(voxlet("toggle").out, "processing\n");
  EXPECT_TRUE(eventually([&] { return typed() == kSentence; })) << typed() << home.read("daemon.out");
}

// --- Sessions through the real daemon ------------------------------------------

const char kTypingPaused[] = "Typing paused. Use voxlet copy within 60 seconds for remaining text";
const char kClipKept[] = "Dictation kept. Use voxlet retry (Super+Ctrl+R) within 10 minutes";
const char kPortSentence[] = "Open port 80 and 443 on the firewall for the new web server tonight.";
const char kPortNotice[] = "Check the port number. For clarity, say TCP port followed by each digit.";

// The notifications from the `from`-th on.
std::vector<std::string> since(const std::vector<std::string>& all, size_t from) {
  return from < all.size() ? std::vector<std::string>(all.begin() + static_cast<long>(from), all.end())
                           : std::vector<std::string>{};
}

// One dictation per case on one daemon: what the session tells the user, what
// it typed, what it kept pending and what it filed in the history.
TEST_F(DaemonTest, SessionOutcomes) {
  testing::FakeModelPack pack(home);
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::vector<std::string> told;  // the notifications after "Listening"
    std::string typed;
    std::string pending;            // "" when nothing is kept
    std::string engine;             // the history entry's label; "" when none is filed
    const char* word = "toggle";
  };
  const std::string localText = testing::FakeModelPack::transcriptFor(testing::speechLikePcm(9600));
  const std::string editorField = R"({"applications":[{"pid":4242,"children":[
      {"role":"text","states":["focused","editable"],"text":"Dear team,"}]}]})";
  Case cases[] = {
      {"no focused window", [&] { bin.put("hyprctl.window", "{}"); }, {"Focus a text field first"}, "", "", ""},
      {"clip too short", [&] { bin.put("pw-record.pcm", testing::tonePcm(2000, 8000)); },
       {"Clip too short"}, "", "", ""},
      {"silence", [&] { bin.put("pw-record.pcm", testing::silencePcm(9600)); },
       {"No audio detected"}, "", "", ""},
      {"cloud fails", [&] { cloud.answer("audio/transcriptions", Reply::error(500)); },
       {"Transcribing", "Groq unavailable. Check connectivity and English fallback in Studio.", kClipKept}, "", "", ""},
      {"offline in German", [&] {
         home.setSetting("engine", "offline");
         home.setSetting("language", "de");
       },
       {"Transcribing", "Offline recognition requires English. Check the language in Studio."}, "", "", ""},
      {"local recogniser fails", [&] {
         home.setSetting("engine", "offline");
         pack.setFault(testing::PackModule::kWhisper, testing::PackFault::kExit1);
       },
       {"Transcribing", "Transcribing on this device", "Local recognition failed. Check the English model pack.",
        kClipKept},
       "", "", ""},
      {"empty transcript", [&] { cloud.answer("audio/transcriptions", Reply::transcript("")); },
       {"Transcribing", "No speech detected"}, "", "", ""},
      {"port mentioned", [&] {
         cloud.answer("audio/transcriptions", Reply::transcript(kPortSentence));
         cloud.answer("chat/completions", Reply::chat(kPortSentence));
       },
       {"Transcribing", kPortNotice, "Typed"}, kPortSentence, "", "Groq"},
      {"port mentioned, clipboard", [&] {
         cloud.answer("audio/transcriptions", Reply::transcript(kPortSentence));
         cloud.answer("chat/completions", Reply::chat(kPortSentence));
       },
       {"Transcribing", "Copied to clipboard"}, "", "", "Groq", "clipboard"},
      {"cloud edit fails", [&] {
         home.setSetting("mode", "formal");
         cloud.answer("chat/completions", Reply::error(500));
       },
       {"Transcribing", "Typed with basic cleanup"}, kSentence, "", "Groq"},
      {"typing verified", [&] {
         home.setSetting("verify", "on");
         bin.put("atspi.json", editorField);
         bin.put("wtype.field", "");
       },
       {"Transcribing", "Typed"}, std::string(" ") + kSentence, "", "Groq"},
      {"verbatim mode", [&] {
         home.setSetting("verify", "on");
         home.setSetting("mode", "verbatim");
         bin.put("atspi.json", editorField);
         bin.put("wtype.field", "");
       },
       {"Transcribing", "Typed"}, kSentence, "", "Groq"},
      // The local recogniser's answer tells how many samples it was given.
      {"offline", [&] { home.setSetting("engine", "offline"); },
       {"Transcribing", "Transcribing on this device", "Typed"}, localText, "", "Offline"},
      {"fallback", [&] {
         home.setSetting("engine", "fallback");
         cloud.answer("audio/transcriptions", Reply::error(500));
       },
       {"Transcribing", "Transcribing on this device", "Typed \u00b7 offline fallback"}, localText, "", "Fallback"},
  };
  home.setSetting("history", "on");
  // The whole clip at once, so that a busy machine cannot cut it short.
  bin.put("pw-record.chunk", "19200 20");
  startDaemon("pending=30000");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"hyprctl.window", "hyprctl.windows", "hyprctl.windows.at", "typed", "wtype", "wtype.count",
                          "wtype.field", "wl-copy", "wl-copy.count", "clipboard", "atspi.json", "pw-record",
                          "pw-record.written"})
      fs::remove(fs::path(bin.logDir()) / f);
    for (const char* key : {"verify", "mode", "engine", "language"}) fs::remove(fs::path(home.settings()) / key);
    fs::remove_all(fs::path(home.settings()) / "journal");
    pack.setFault(testing::PackModule::kWhisper, testing::PackFault::kNone);
    bin.put("hyprctl.window", kEditor);
    bin.put("pw-record.pcm", testing::speechLikePcm(9600));
    cloud.answer("audio/transcriptions", Reply::transcript(kSentence));
    cloud.answer("chat/completions", Reply::chat(kSentence));
    c.setUp();

    size_t before = notifications().size();
    Client started = voxlet(c.word);
    if (c.told.front() == "Focus a text field first") {
      // The session ends before it records.
      ASSERT_TRUE(eventually([&] { return since(notifications(), before) == c.told; })) << lastNotification();
    } else {
      ASSERT_EQ(started.out, "listening\n");
      recorded();
      voxlet("stop");
      std::vector<std::string> want = {"Listening"};
      want.insert(want.end(), c.told.begin(), c.told.end());
      ASSERT_TRUE(eventually([&] {
        auto got = since(notifications(), before);
        return got.size() >= want.size();
      }, 20000ms)) << ::testing::PrintToString(since(notifications(), before));
      EXPECT_EQ(since(notifications(), before), want);
    }
    ASSERT_TRUE(idleAgain());
    EXPECT_EQ(typed(), c.typed);
    std::string kept;
    if (voxlet("copy").out == "processing\n") {
      EXPECT_TRUE(eventually([&] { return !bin.log("clipboard").empty(); }));
      kept = bin.log("clipboard");
      EXPECT_TRUE(eventually([&] { return lastNotification() == "Copied to clipboard"; }));
    } else {
      EXPECT_TRUE(eventually([&] { return lastNotification() == "No pending text to copy"; }));
    }
    if (std::string(c.word) == "clipboard") kept.clear();  // the dictation itself went there
    EXPECT_EQ(kept, c.pending);
    ASSERT_TRUE(idleAgain());

    auto entries = journal(true);
    ASSERT_TRUE(entries.ok()) << entries.err.message();
    if (c.engine.empty()) {
      EXPECT_TRUE(entries.value.empty());
    } else {
      ASSERT_EQ(entries.value.size(), 1u);
      EXPECT_EQ(entries.value[0].Engine, c.engine);
    }
  }
}

TEST_F(DaemonTest, RecordingEndsWithoutAStop) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::string timings;
    std::string told;
  } cases[] = {
      {"two-minute limit", [] {}, "pending=2000,limit=1500", "Two-minute limit reached. Recording cancelled"},
      {"recorder dies", [&] { bin.put("pw-record.die", "12800"); }, "pending=2000", "Recording failed"},
  };
  // Nothing goes to the cloud on its own; the recording is kept for a retry.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fs::path(bin.logDir()) / "notify-send");
    c.setUp();
    startDaemon(c.timings);
    ASSERT_EQ(voxlet("toggle").out, "listening\n");
    ASSERT_TRUE(eventually([&] { return lastNotification() == kClipKept; }, 15000ms));
    auto told = notifications();
    EXPECT_EQ(told[told.size() - 2], c.told);
    ASSERT_TRUE(idleAgain());
    EXPECT_TRUE(cloud.requests("audio/transcriptions").empty());
    EXPECT_TRUE(bin.calls("typed").empty());
    daemon.reset();
    fs::remove(fs::path(bin.logDir()) / "pw-record.die");
  }
}

TEST_F(DaemonTest, CaptureClientThatGoesAwayCancelsTheSession) {
  startDaemon();
  {
    Fd conn = connectTo(socketPath());
    ASSERT_TRUE(writeAll(conn.get(), "capture\n", 8).ok());
    ASSERT_TRUE(eventually([&] { return !bin.log("pw-record").empty(); }));
    EXPECT_EQ(voxlet("status").out, "listening\n");
  }
  // The session is over, and says so, without a stop.
  ASSERT_TRUE(eventually([&] { return lastNotification() == "Recording failed"; }));
  ASSERT_TRUE(idleAgain());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(cloud.requests("audio/transcriptions").empty());
}

// PipeWire 0.3.65 (Debian 12) rejects --raw: its help, asked before the
// first recording, tells, so every session starts it without at once.
TEST_F(DaemonTest, RecorderThatRejectsRawStillRecords) {
  bin.put("pw-record.noraw", "");
  startDaemon();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fs::remove(fs::path(bin.logDir()) / "typed");
    fs::remove(fs::path(bin.logDir()) / "pw-record");
    record();
    voxlet("toggle");
    ASSERT_TRUE(eventually([&] { return typed() == kSentence; })) << lastNotification();
    ASSERT_TRUE(idleAgain());
    std::vector<std::vector<std::string>> argvs;
    for (const auto& call : bin.calls("pw-record")) argvs.push_back(call.argv);
    std::vector<std::string> withoutRaw = {"pw-record", "--format", "s16", "--rate", "16000", "--channels", "1",
                                           "--latency", "20ms", "-"};
    EXPECT_EQ(argvs, (std::vector<std::vector<std::string>>{withoutRaw}));
  }
  EXPECT_TRUE(eventually([&] { return lastNotification() == "Typed"; })) << lastNotification();
}

// A recorder that fails at once: "Listening" always comes before "Recording
// failed", start after start.
TEST_F(DaemonTest, NotificationsKeepTheirOrder) {
  bin.put("pw-record.exit", "1");
  startDaemon();
  for (int i = 0; i < 6; ++i) {
    size_t before = notifications().size();
    voxlet("toggle");
    ASSERT_TRUE(eventually([&] { return since(notifications(), before).size() >= 2; }));
    ASSERT_TRUE(idleAgain());
    EXPECT_EQ(since(notifications(), before), (std::vector<std::string>{"Listening", "Recording failed"})) << i;
  }
}

TEST_F(DaemonTest, PasteOfPendingText) {
  // The first chunk ends just before a space: the pending text starts with it.
  const std::string sentence = "The quarterly report showed that kilo growth held in every region this year.";
  ASSERT_EQ(sentence.substr(32, 5), " kilo");
  cloud.answer("audio/transcriptions", Reply::transcript(sentence));
  bin.put("hyprctl.windows", std::string(kEditor) + "\n" + kEditor + "\n" + kEditor + "\n" + kOther + "\n");
  startDaemon("pending=30000");
  record();
  voxlet("toggle");
  ASSERT_TRUE(eventually([&] { return lastNotification() == kTypingPaused; }));
  ASSERT_TRUE(idleAgain());
  ASSERT_EQ(typed(), sentence.substr(0, 64));  // the second chunk was typed as the focus moved

  // No window has focus: nothing is typed, the text stays pending.
  fs::remove(fs::path(bin.logDir()) / "hyprctl.windows");
  bin.put("hyprctl.window", "{}");
  EXPECT_EQ(voxlet("paste").out, "processing\n");
  ASSERT_TRUE(eventually([&] { return lastNotification() == "Typing paused. Check destination before retrying"; }));
  ASSERT_TRUE(idleAgain());
  EXPECT_EQ(typed(), sentence.substr(0, 64));

  // Back in a window: the rest goes in, its leading space kept.
  fs::remove(fs::path(bin.logDir()) / "typed");
  bin.put("hyprctl.window", kEditor);
  EXPECT_EQ(voxlet("paste").out, "processing\n");
  ASSERT_TRUE(eventually([&] { return lastNotification() == "Typed"; }));
  ASSERT_TRUE(idleAgain());
  EXPECT_EQ(typed(), sentence.substr(32));
  EXPECT_EQ(voxlet("copy").out, "idle\n");  // nothing left
}

// The key at start-up: from the environment, else the keyring; without a
// usable key only local recognition lets the daemon start.
TEST_F(DaemonTest, KeyAtStartUp) {
  struct Case {
    const char* name;
    const char* envKey;          // nullptr: none
    const char* keyring;         // nullptr: no entry
    bool local;                  // engine "offline" with the pack ready
    std::string error;           // "" when the daemon serves
    bool looksUp;
  } cases[] = {
      {"keyring", nullptr, "gsk_from_keyring_4Yt8", false, "", true},
      {"keyring locked", nullptr, nullptr, false, "unlock your Groq dictation keyring entry", true},
      {"not a Groq key", "sk-other-provider", nullptr, false, "invalid Groq key", false},
      {"keyring locked, local recognition", nullptr, nullptr, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome caseHome;
    StandIns caseBin(caseHome);
    caseBin.install("secret-tool");
    std::optional<testing::FakeModelPack> pack;
    if (c.local) {
      pack.emplace(caseHome);
      caseHome.setSetting("engine", "offline");
    }
    if (c.keyring) caseBin.put("secret-tool.key", c.keyring);
    std::string env = c.envKey ? std::string("GROQ_API_KEY=") + c.envKey + " " : "";
    std::string serve = "unset GROQ_API_KEY; " + env + "exec \"$0\" serve";
    if (c.error.empty()) {
      // It answers a client, and is still running when it is stopped.
      std::string out = caseHome.path("daemon.out");
      auto started = Child::start(Context::background(), {{"sh", "-c", serve + " >\"$1\" 2>&1", VOXLET_BINARY, out}},
                                  Child::Pipes{});
      ASSERT_TRUE(started.ok()) << started.err.message();
      EXPECT_TRUE(eventually([&] { return voxlet("status").out == "idle\n"; })) << caseHome.read("daemon.out");
      started.value->kill();
      EXPECT_EQ(started.value->wait().message(), "signal: killed");  // not ended by itself
      EXPECT_EQ(caseHome.read("daemon.out"), "");
    } else {
      Ctx ctx = Context::withTimeout(Context::background(), 15s);
      auto res = runProcess(ctx, {{"sh", "-c", serve + " 2>&1", VOXLET_BINARY}});
      EXPECT_EQ(res.err.message(), "exit status 1");
      EXPECT_EQ(res.output, c.error + "\n");
    }
    auto lookups = caseBin.calls("secret-tool");
    EXPECT_EQ(lookups.size(), c.looksUp ? 1u : 0u);
    if (!lookups.empty()) {
      EXPECT_EQ(lookups[0].argv, (std::vector<std::string>{"secret-tool", "lookup", "application", "groq-dictation",
                                                           "provider", "groq"}));
    }
  }
}

}  // namespace
}  // namespace voxlet
