// The dictation road end to end: the real `voxlet serve` with stand-in
// desktop programs and the fake cloud, driven by the real `voxlet` client.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "base/process.h"
#include "testing/fake_cloud.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << socketPath;
  return fd;
}

struct Client {
  std::string out;  // standard output and standard error
  int status = -1;
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"hyprctl", "wtype", "ydotool", "wl-copy", "notify-send", "pw-record", "pw-play",
                             "wpctl", "secret-tool", "quickshell"})
      bin.install(name);
    bin.install("python");
    bin.put("hyprctl.window", kEditor);
    // 0.6 s of a clear tone, then the recorder goes quiet until killed.
    bin.put("pw-record.pcm", testing::tonePcm(9600, 8000));
    cloud.answer("audio/transcriptions", Reply::transcript(kSentence));
    ::setenv("VOXLET_NO_HUD", "1", 1);
  }

  void TearDown() override {
    daemon_.reset();
    // The daemon prints nothing while it serves (a sanitizer report would
    // land here too).
    EXPECT_EQ(home.read("daemon.out"), "");
    ::unsetenv("VOXLET_NO_HUD");
    ::unsetenv("VOXLET_TEST_TIMINGS");
  }

  std::string socketPath() const { return home.path("run/voxlet.sock"); }

  // Starts `voxlet serve` with the key in its environment, its output going
  // to HOME/daemon.out, and waits until it answers.
  void startDaemon(const std::string& timings = "pending=2000") {
    ::setenv("VOXLET_TEST_TIMINGS", timings.c_str(), 1);
    ::setenv("GROQ_API_KEY", kKey, 1);
    std::string cmd = std::string("exec \"") + VOXLET_BINARY + "\" serve >>\"" + home.path("daemon.out") + "\" 2>&1";
    auto started = Child::start(Context::background(), {{"sh", "-c", cmd}}, Child::Pipes{});
    ::unsetenv("GROQ_API_KEY");
    ASSERT_TRUE(started.ok()) << started.err.message();
    daemon_ = std::move(started.value);
    ASSERT_TRUE(eventually([&] { return voxlet("status").out == "idle\n"; })) << home.read("daemon.out");
  }

  Client voxlet(const std::string& word) const {
    Ctx ctx = Context::withTimeout(Context::background(), 20s);
    auto res = runProcess(ctx, {{"sh", "-c", "\"$0\" \"$1\" 2>&1; echo \"[exit $?]\"", VOXLET_BINARY, word}});
    Client c;
    size_t mark = res.output.rfind("[exit ");
    if (mark == std::string::npos) return c;
    c.out = res.output.substr(0, mark);
    c.status = std::atoi(res.output.c_str() + mark + 6);
    return c;
  }

  // Starts listening and lets the recorder deliver its tone.
  void record(const std::string& word = "toggle") {
    ASSERT_EQ(voxlet(word).out, "listening\n");
    ASSERT_TRUE(eventually([&] { return !bin.log("pw-record").empty(); }));
    std::this_thread::sleep_for(700ms);
  }

  std::string typed() const {
    std::string all;
    for (const auto& call : bin.calls("typed")) all += call.input;
    return all;
  }

  std::vector<std::string> notifications() const {
    std::vector<std::string> texts;
    for (const auto& call : bin.calls("notify-send"))
      if (!call.argv.empty()) texts.push_back(call.argv.back());
    return texts;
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

  TempHome home;
  StandIns bin{home};
  FakeCloud cloud;
  std::unique_ptr<Child> daemon_;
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

  // Every chunk went through wtype (no ydotool socket), 32 bytes at most,
  // each after its own focus query (one more for the session's start).
  auto chunks = bin.calls("typed");
  ASSERT_EQ(chunks.size(), 4u);
  for (const auto& c : chunks) {
    EXPECT_EQ(c.argv, (std::vector<std::string>{"wtype", "-"}));
    EXPECT_LE(c.input.size(), 32u);
  }
  EXPECT_EQ(focusQueries(), 1 + 4);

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
  EXPECT_TRUE(eventually([&] { return notifications().back() == "Copied to clipboard"; }));
}

TEST_F(DaemonTest, CaptureWritesTheTranscriptToTheClient) {
  startDaemon();
  Ctx ctx = Context::withTimeout(Context::background(), 20s);
  ProcessResult captured;
  std::thread client([&] { captured = runProcess(ctx, {{VOXLET_BINARY, "capture"}}); });
  ASSERT_TRUE(eventually([&] { return voxlet("status").out == "listening\n"; }));
  ASSERT_TRUE(eventually([&] { return !bin.log("pw-record").empty(); }));
  std::this_thread::sleep_for(700ms);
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
  ASSERT_TRUE(eventually([&] { return !notifications().empty() && notifications().back() == "Cancelled"; }));
}

TEST_F(DaemonTest, FocusMovingAfterTheSecondChunkLeavesTheRestPending) {
  // The session's focus, then one query per chunk: the third finds another window.
  bin.put("hyprctl.windows", std::string(kEditor) + "\n" + kEditor + "\n" + kEditor + "\n" + kOther + "\n");
  startDaemon("pending=2500");
  record();
  voxlet("toggle");
  ASSERT_TRUE(eventually([&] { return bin.calls("typed").size() == 2; }));
  ASSERT_TRUE(idleAgain());
  std::string done = typed();
  ASSERT_EQ(done.size(), 64u);
  std::string rest = std::string(kSentence).substr(done.size());
  EXPECT_TRUE(eventually(
      [&] { return notifications().back() == "Typing paused. Use voxlet copy within 60 seconds for remaining text"; }));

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
  EXPECT_TRUE(eventually([&] { return notifications().back() == "No pending text to copy"; }));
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
                          "wl-copy.count", "hyprctl.count", "typed", "wtype", "wl-copy", "clipboard", "atspi.json"})
      fs::remove(fs::path(bin.logDir()) / f);
    home.setSetting("verify", "off");
    c.breakIt(bin);
    record(c.word);
    voxlet("stop");
    ASSERT_TRUE(eventually([&] { return !notifications().empty() && notifications().back() == c.message; }))
        << notifications().back();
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
    return !notifications().empty() && notifications().back() == "Password field. Dictation discarded";
  }));
  ASSERT_TRUE(idleAgain());
  EXPECT_TRUE(bin.calls("typed").empty());
  EXPECT_EQ(voxlet("copy").out, "idle\n");  // nothing kept
  EXPECT_TRUE(eventually([&] { return notifications().back() == "No pending text to copy"; }));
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
  ASSERT_TRUE(eventually([&] { return !bin.log("pw-record").empty(); }));
  std::this_thread::sleep_for(700ms);
  voxlet("stop");
  ASSERT_TRUE(eventually(
      [&] { return !notifications().empty() && notifications().back() == "Editor unavailable. Use voxlet copy within 60 seconds"; },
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
  auto before = Clock::now();
  EXPECT_EQ(answer(silent.get()), "");
  auto waited = Clock::now() - before;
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
  std::ifstream environ("/proc/" + std::to_string(daemon_->pid()) + "/environ", std::ios::binary);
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

// Replaces PATH for the life of the value.
struct ScopedPath {
  explicit ScopedPath(const std::string& path) : old(std::getenv("PATH")) { ::setenv("PATH", path.c_str(), 1); }
  ~ScopedPath() { ::setenv("PATH", old.c_str(), 1); }
  std::string old;
};

TEST_F(DaemonTest, DoctorReportsThenAsksForStatus) {
  startDaemon();
  Client c = voxlet("doctor");
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_NE(c.out.find("pw-record available\nstdbuf available\nhyprctl available\n"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("Default microphone found\nidle\n"), std::string::npos) << c.out;

  // Missing from the stand-ins, and from the rest of PATH too, whatever
  // this machine has installed.
  fs::remove(home.path("bin/wtype"));
  std::string path = std::getenv("PATH"), system = home.path("system-bin");
  fs::create_directories(system);
  for (size_t pos = 0; pos <= path.size();) {
    size_t colon = std::min(path.find(':', pos), path.size());
    std::string dir = path.substr(pos, colon - pos);
    pos = colon + 1;
    if (dir.empty() || dir == bin.bin() || !fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::error_code ec;
      if (e.path().filename() != "wtype") fs::create_symlink(e.path(), fs::path(system) / e.path().filename(), ec);
    }
  }
  ScopedPath scoped(bin.bin() + ":" + system);
  c = voxlet("doctor");
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("wtype missing\n"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("check required desktop tools\n"), std::string::npos) << c.out;
  EXPECT_EQ(c.out.find("idle"), std::string::npos) << c.out;
}

}  // namespace
}  // namespace voxlet
