// A dictation whose recognition failed is kept for `voxlet retry`: through
// the real daemon, the fake cloud behind a loopback relay that can refuse
// connections, and stand-in desktop programs.
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>

#include <functional>
#include <list>
#include <mutex>

#include "testing/daemon_fixture.h"
#include "recognition/audio.h"
#include "store/journal.h"
#include "testing/model_pack.h"

namespace voxlet {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kCloudDown = "Groq unavailable. Check connectivity and English fallback in Studio.";
const char* kLocalFailed = "Local recognition failed. Check the English model pack.";
const char* kKeptNote = "Dictation kept. Use voxlet retry (Super+Ctrl+R) within 10 minutes";
const char* kNothingToRetry = "No dictation to retry";

// A loopback port in front of the fake cloud. While up, every connection is
// passed through to the cloud; while down nothing listens there (a connect
// is refused) and the connections passed through before are cut.
class Relay {
 public:
  explicit Relay(int target) : target_(target) { up(); }
  ~Relay() { down(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/openai/v1/"; }

  void up() {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = loopback(port_);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 16) != 0)
      throw std::runtime_error("relay: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (int i = 0; i < 10000; ++i) {
        Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.valid()) return;  // shut down
        Fd cloud(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in to = loopback(target_);
        if (::connect(cloud.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        links_.push_back({std::move(client), std::move(cloud), {}});
        Link& link = links_.back();
        link.pump = std::thread([a = link.client.get(), b = link.cloud.get()] { pump(a, b); });
      }
    });
  }

  void down() {
    if (!acceptor_.joinable()) return;
    ::shutdown(listener_.get(), SHUT_RDWR);  // ends the accept
    acceptor_.join();
    listener_.reset();
    std::list<Link> links;
    {
      std::lock_guard<std::mutex> lock(mu_);
      links.swap(links_);
    }
    for (auto& l : links) {
      ::shutdown(l.client.get(), SHUT_RDWR);
      ::shutdown(l.cloud.get(), SHUT_RDWR);
      l.pump.join();
    }
  }

 private:
  struct Link {
    Fd client, cloud;
    std::thread pump;
  };

  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  // Copies both ways until either side closes (or a minute passes quietly).
  static void pump(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[65536];
    for (;;) {
      if (::poll(p, 2, 60000) <= 0) break;
      for (int i = 0; i < 2; ++i) {
        if (!p[i].revents) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || !writeAll(p[1 - i].fd, buf, static_cast<size_t>(n)).ok()) {
          ::shutdown(a, SHUT_RDWR);
          ::shutdown(b, SHUT_RDWR);
          return;
        }
      }
    }
  }

  const int target_;
  int port_ = 0;
  Fd listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::list<Link> links_;  // guarded by mu_
};

class RetryTest : public DaemonWorldTest {
 protected:
  void SetUp() override {
    DaemonWorldTest::SetUp();
    bin.install("python");
    bin.put("pw-record.pcm", clip);
    // The whole clip at once, so that a busy machine cannot cut it short.
    bin.put("pw-record.chunk", "32000 5");
    cloud.answer("chat/completions", Reply::chat(kDaemonSentence));
    timings = "pending=30000,probe=5000,compositor=5000,cloud=2000";
  }

  // The daemon reaches the cloud through the relay.
  void startDaemon() { DaemonWorldTest::startDaemon("", 0, "VOXLET_API_BASE=" + relay.base()); }

  // True once the latest notifications are `want`, in order (those of an
  // earlier outcome may still be arriving when the daemon is idle again);
  // the notifications seen last otherwise.
  ::testing::AssertionResult toldLast(const std::vector<std::string>& want) const {
    std::vector<std::string> all;
    bool seen = eventually([&] {
      all = notifications();
      return all.size() >= want.size() && std::equal(want.begin(), want.end(), all.end() - static_cast<long>(want.size()));
    }, 20000ms);
    if (seen) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "notifications: " << ::testing::PrintToString(all);
  }

  // `voxlet retry` with nothing kept: it says so and sends nothing.
  void nothingToRetry() {
    size_t asked = uploads().size();
    EXPECT_EQ(voxlet("retry").out, "idle\n");
    EXPECT_TRUE(toldLast({kNothingToRetry}));
    EXPECT_EQ(uploads().size(), asked);
  }

  bool idle() const {
    return eventually([&] { return voxlet("status").out == "idle\n"; }, 20000ms);
  }

  // The audio of each upload so far.
  std::vector<std::string> uploads() const {
    std::vector<std::string> files;
    for (const auto& r : cloud.requests("audio/transcriptions"))
      files.push_back(r.part("file") ? r.part("file")->body : "(no file part)");
    return files;
  }

  // What the cloud must receive for a recording of `pcm`, as the first
  // upload packs it.
  static std::string upload(const std::string& pcm) {
    return uploadAudio(Context::background(), trimEdges(pcm)).bytes;
  }

  std::string keptPath() const { return socketPath() + ".clip"; }
  bool keptOnDisk() const { return fs::exists(fs::symlink_status(keptPath())); }

  // A failing dictation with the default clip: stopped after its clip was
  // recorded; returns once the daemon is idle again and said `message`.
  void failedDictation(const char* message = kCloudDown) {
    record();
    ASSERT_EQ(voxlet("stop").out, "processing\n");
    ASSERT_TRUE(toldLast({"Listening", "Transcribing", message, kKeptNote}));
    ASSERT_TRUE(idle());
  }

  // `voxlet retry` with a recovered cloud; the text it typed.
  std::string retried() {
    fs::remove(bin.logDir() + "/typed");
    if (voxlet("retry").out != "processing\n") return "(not started)";
    EXPECT_TRUE(toldLast({"Transcribing", "Typed"}));
    EXPECT_TRUE(idle());
    return typed();
  }

  // 2.5 s of sound: under the size that takes FLAC, so that every upload of
  // it is packed alike whatever the machine's load.
  const std::string clip = testing::speechLikePcm(40000);
  Relay relay{cloud.port()};
};

// Every failure that a later try could overcome keeps the clip; `retry`, once
// the cause is gone, sends exactly the audio recorded and delivers the text
// as `paste` (or `copy`) would; the clip is then gone.
TEST_F(RetryTest, FailuresKeepTheClipAndRetryDeliversIt) {
  testing::FakeModelPack pack(home);
  const std::string died = clip.substr(0, 48000);  // 1.5 s, then the recorder ends
  struct Case {
    const char* name;
    const char* word;  // how the dictation began
    std::string timings;
    std::function<void()> breakIt, mendIt;
    bool stopped;         // the user stopped the recording
    const char* message;  // what the failure says
    std::string recorded;
    bool cloudAsked;      // the failed try reached the cloud
    bool local;           // recognised on this device
    const char* lands;    // "typed" or "clipboard"
  } cases[] = {
      {"cloud answers 500", "start", "", [&] { cloud.answer("audio/transcriptions", Reply::error(500)); },
       [] {}, true, kCloudDown, clip, true, false, "typed"},
      {"cloud answers 429", "start", "", [&] { cloud.answer("audio/transcriptions", Reply::error(429)); },
       [] {}, true, kCloudDown, clip, true, false, "typed"},
      {"cloud times out", "start", "",
       [&] {
         Reply slow = Reply::transcript(kDaemonSentence);
         slow.delay = 6000ms;
         cloud.answer("audio/transcriptions", slow);
       },
       [] {}, true, kCloudDown, clip, true, false, "typed"},
      {"connection refused", "start", "", [&] { relay.down(); }, [&] { relay.up(); }, true, kCloudDown, clip,
       false, false, "typed"},
      {"local recogniser fails", "start", "",
       [&] {
         home.setSetting("engine", "offline");
         pack.setFault(testing::PackModule::kWhisper, testing::PackFault::kExit1);
       },
       [&] { pack.setFault(testing::PackModule::kWhisper, testing::PackFault::kNone); }, true, kLocalFailed, clip,
       false, true, "typed"},
      {"recorder ends after speech", "start", "", [&] { bin.put("pw-record.die", std::to_string(died.size())); },
       [&] { fs::remove(bin.logDir() + "/pw-record.die"); }, false, "Recording failed", died, false, false,
       "typed"},
      {"two-minute limit", "start", "limit=2000", [] {}, [] {}, false,
       "Two-minute limit reached. Recording cancelled", clip, false, false, "typed"},
      {"cloud fails, clipboard", "clipboard", "", [&] { cloud.answer("audio/transcriptions", Reply::error(500)); },
       [] {}, true, kCloudDown, clip, true, false, "clipboard"},
      {"cloud fails, capture", "capture", "", [&] { cloud.answer("audio/transcriptions", Reply::error(500)); },
       [] {}, true, kCloudDown, clip, true, false, "clipboard"},
  };
  const std::string base = timings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"typed", "clipboard", "notify-send", "pw-record", "wl-copy"})
      fs::remove(fs::path(bin.logDir()) / f);
    fs::remove(fs::path(home.settings()) / "engine");
    cloud.answer("audio/transcriptions", Reply::transcript(kDaemonSentence));
    cloud.clear();
    pack.clearRecords();
    timings = c.timings.empty() ? base : base + "," + c.timings;
    startDaemon();
    c.breakIt();

    // The dictation fails and says that it was kept.
    Fd capture;
    if (std::string(c.word) == "capture") {
      capture = connect();
      ASSERT_TRUE(writeAll(capture.get(), "capture\n", 8).ok());
    } else {
      ASSERT_EQ(voxlet(c.word).out, "listening\n");
    }
    ASSERT_TRUE(eventually([&] { return !bin.log("pw-record").empty(); }));
    if (c.stopped) {
      std::this_thread::sleep_for(700ms);
      ASSERT_EQ(voxlet("stop").out, "processing\n");
    }
    std::vector<std::string> want = {"Listening"};
    if (c.stopped) want.push_back("Transcribing");
    if (c.local) want.push_back("Transcribing on this device");
    want.push_back(c.message);
    want.push_back(kKeptNote);
    EXPECT_TRUE(toldLast(want));
    EXPECT_EQ(notifications().size(), want.size());
    ASSERT_TRUE(idle());
    capture.reset();
    std::vector<std::string> first = uploads();
    if (c.cloudAsked) {
      ASSERT_FALSE(first.empty());
      EXPECT_EQ(first[0], upload(c.recorded));
    } else {
      EXPECT_TRUE(first.empty());
    }
    EXPECT_TRUE(typed().empty());

    // The cause goes; the retry delivers where the dictation was meant to go.
    cloud.answer("audio/transcriptions", Reply::transcript(kDaemonSentence));
    c.mendIt();
    ASSERT_EQ(voxlet("retry").out, "processing\n");
    std::vector<std::string> retriedNotes = {"Transcribing"};
    if (c.local) retriedNotes.push_back("Transcribing on this device");
    retriedNotes.push_back(std::string(c.lands) == "typed" ? "Typed" : "Copied to clipboard");
    ASSERT_TRUE(toldLast(retriedNotes));
    ASSERT_TRUE(idle());
    std::string delivered = bin.log(c.lands);
    if (c.local) {
      auto runs = pack.records("pywhispercpp", "transcribe");
      ASSERT_EQ(runs.size(), 2u);
      EXPECT_EQ(runs[0].digest, testing::FakeModelPack::sampleDigest(trimEdges(c.recorded)));
      EXPECT_EQ(runs[1].digest, runs[0].digest);
      EXPECT_NE(delivered.find("Heard"), std::string::npos) << delivered;
    } else {
      EXPECT_EQ(delivered, kDaemonSentence);
      std::vector<std::string> all = uploads();
      ASSERT_EQ(all.size(), first.size() + 1);
      EXPECT_EQ(all.back(), upload(c.recorded));  // the very bytes of the first try
    }
    if (std::string(c.lands) == "clipboard") {
      EXPECT_TRUE(typed().empty());
    }

    // Delivered: nothing is left to retry.
    nothingToRetry();
    daemon.reset();
  }
}

// Outcomes a retry cannot change keep nothing, and say nothing of a retry.
TEST_F(RetryTest, RefusalsKeepNothing) {
  testing::FakeModelPack pack(home);
  const char* passwordTree = R"({"applications":[{"pid":4242,"children":[
    {"role":"password_text","states":["focused","editable"],"text":"hunter2"}]}]})";
  struct Case {
    const char* name;
    std::function<void()> setUp;
    const char* message;
    bool stops = true;  // the user stops the recording
  } cases[] = {
      {"clip too short", [&] { bin.put("pw-record.pcm", clip.substr(0, 4000)); }, "Clip too short"},
      // A microphone that was left on by mistake and then went away.
      {"recorder ends after silence",
       [&] {
         bin.put("pw-record.pcm", testing::silencePcm(16000));
         bin.put("pw-record.die", "32000");
       },
       "Recording failed", false},
      {"silence", [&] { bin.put("pw-record.pcm", testing::silencePcm(16000)); }, "No audio detected"},
      {"offline in German",
       [&] {
         home.setSetting("engine", "offline");
         home.setSetting("language", "de");
       },
       "Offline recognition requires English. Check the language in Studio."},
      {"nothing heard", [&] { cloud.answer("audio/transcriptions", Reply::transcript("")); }, "No speech detected"},
      {"password field",
       [&] {
         home.setSetting("verify", "on");
         bin.put("atspi.json", passwordTree);
       },
       "Password field. Dictation discarded"},
  };
  home.setSetting("history", "on");
  startDaemon();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* key : {"engine", "language", "verify"}) fs::remove(fs::path(home.settings()) / key);
    for (const char* f : {"atspi.json", "pw-record.die"}) fs::remove(fs::path(bin.logDir()) / f);
    bin.put("pw-record.pcm", clip);
    cloud.answer("audio/transcriptions", Reply::transcript(kDaemonSentence));
    c.setUp();
    if (c.stops) {
      record();
      ASSERT_EQ(voxlet("stop").out, "processing\n");
    } else {
      ASSERT_EQ(voxlet("start").out, "listening\n");
    }
    ASSERT_TRUE(toldLast({c.message}));
    ASSERT_TRUE(idle());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(lastNotification(), c.message);  // no word of a retry after it
    EXPECT_FALSE(keptOnDisk());
    nothingToRetry();
  }

  // Cancelled while listening: the user threw it away.
  record();
  ASSERT_EQ(voxlet("cancel").out, "idle\n");
  ASSERT_TRUE(toldLast({"Cancelled"}));
  nothingToRetry();
  EXPECT_TRUE(typed().empty());
}

// A new dictation leaves the kept clip; `cancel` while idle and the end of its
// time drop it (and its file); `retry` while busy starts nothing.
TEST_F(RetryTest, WhatKeepsAndWhatDropsTheClip) {
  home.setSetting("history", "on");
  timings += ",kept=4000";
  startDaemon();
  cloud.answer("audio/transcriptions", Reply::error(500));
  failedDictation();
  ASSERT_TRUE(keptOnDisk());

  // Another dictation, which succeeds, and the retry still has the first.
  cloud.answer("audio/transcriptions", Reply::transcript("Something else entirely."));
  cloud.answer("chat/completions", Reply::chat("Something else entirely."));
  record();
  EXPECT_EQ(voxlet("retry").out, "listening\n");  // busy: nothing starts
  ASSERT_EQ(voxlet("stop").out, "processing\n");
  ASSERT_TRUE(eventually([&] { return typed() == "Something else entirely."; }));
  ASSERT_TRUE(idle());
  EXPECT_TRUE(keptOnDisk());
  cloud.answer("audio/transcriptions", Reply::transcript(kDaemonSentence));
  cloud.answer("chat/completions", Reply::chat(kDaemonSentence));
  EXPECT_EQ(retried(), kDaemonSentence);
  EXPECT_FALSE(keptOnDisk());

  // `cancel` while idle.
  cloud.answer("audio/transcriptions", Reply::error(500));
  failedDictation();
  ASSERT_TRUE(keptOnDisk());
  EXPECT_EQ(voxlet("cancel").out, "idle\n");
  EXPECT_FALSE(keptOnDisk());
  cloud.answer("audio/transcriptions", Reply::transcript(kDaemonSentence));
  nothingToRetry();

  // Its time runs out (4 s here, ten minutes in use).
  cloud.answer("audio/transcriptions", Reply::error(500));
  failedDictation();
  ASSERT_TRUE(keptOnDisk());
  auto kept = SteadyClock::now();
  ASSERT_TRUE(eventually([&] { return !keptOnDisk(); }, 15000ms));
  EXPECT_GE(SteadyClock::now() - kept, 3s);  // not before its time
  cloud.answer("audio/transcriptions", Reply::transcript(kDaemonSentence));
  nothingToRetry();
}

// A retry that fails again keeps the clip for another try; one that is
// cancelled leaves it too. The newest failed dictation replaces an older clip.
TEST_F(RetryTest, FailedOrCancelledRetryKeepsTheClip) {
  startDaemon();
  cloud.answer("audio/transcriptions", Reply::error(500));
  failedDictation();

  ASSERT_EQ(voxlet("retry").out, "processing\n");
  EXPECT_TRUE(toldLast({"Transcribing", kCloudDown, kKeptNote}));
  ASSERT_TRUE(idle());

  Reply slow = Reply::transcript(kDaemonSentence);
  slow.delay = 1500ms;
  cloud.answer("audio/transcriptions", slow);
  ASSERT_EQ(voxlet("retry").out, "processing\n");
  ASSERT_TRUE(eventually([&] { return uploads().size() == 3; }));
  EXPECT_EQ(voxlet("cancel").out, "idle\n");
  std::this_thread::sleep_for(2000ms);
  EXPECT_TRUE(typed().empty());
  cloud.answer("audio/transcriptions", Reply::transcript(kDaemonSentence));
  EXPECT_EQ(retried(), kDaemonSentence);
  EXPECT_EQ(uploads().back(), upload(clip));

  // Two failed dictations: the retry sends the later one, and only that.
  cloud.answer("audio/transcriptions", Reply::error(500));
  failedDictation();
  const std::string other = testing::speechLikePcm(32000);
  bin.put("pw-record.pcm", other);
  failedDictation();
  cloud.answer("audio/transcriptions", Reply::transcript(kDaemonSentence));
  size_t asked = uploads().size();
  EXPECT_EQ(retried(), kDaemonSentence);
  EXPECT_EQ(uploads().size(), asked + 1);
  EXPECT_EQ(uploads().back(), upload(other));
  nothingToRetry();
}

// The retry recognises under the language the dictation was made in and
// files it for the route it was meant for, whatever has changed since; the
// text goes to the window focused now.
TEST_F(RetryTest, RetryKeepsTheLanguageAndRouteOfTheDictation) {
  home.setSetting("history", "on");
  home.setSetting("language", "de");
  startDaemon();
  cloud.answer("audio/transcriptions", Reply::error(500));
  failedDictation();
  auto failed = cloud.requests("audio/transcriptions");
  const auto* first = failed.back().part("language");
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->body, "de");

  home.setSetting("language", "fr");
  bin.put("hyprctl.window", R"({"address":"0xf3","class":"kitty","title":"~","pid":5151})");
  cloud.answer("audio/transcriptions", Reply::transcript(kDaemonSentence));
  EXPECT_EQ(retried(), kDaemonSentence);
  auto asked = cloud.requests("audio/transcriptions");
  const auto* language = asked.back().part("language");
  ASSERT_NE(language, nullptr);
  EXPECT_EQ(language->body, "de");
  auto entries = journal(true);
  ASSERT_TRUE(entries.ok()) << entries.err.message();
  ASSERT_EQ(entries.value.size(), 1u);
  EXPECT_EQ(entries.value[0].Route, "App");  // gedit's, not the terminal's
  EXPECT_EQ(entries.value[0].Text, kDaemonSentence);
}

// With history on the clip outlives the daemon, sealed, for this user alone;
// with history off it lives in memory only.
TEST_F(RetryTest, KeptClipAcrossARestart) {
  // History off first: on makes the key, which must not appear without it.
  for (bool history : {false, true}) {
    SCOPED_TRACE(history ? "history on" : "history off");
    home.setSetting("history", history ? "on" : "off");
    fs::remove(bin.logDir() + "/typed");
    startDaemon();
    cloud.answer("audio/transcriptions", Reply::error(500));
    failedDictation();
    EXPECT_EQ(keptOnDisk(), history);
    if (history) {
      // Never in the clear: no stretch of the audio appears in the file.
      std::string file = home.read("run/voxlet.sock.clip");
      EXPECT_EQ(file.find(clip.substr(20000, 64)), std::string::npos);
      Result<JournalCipher> cipher = journalCipher(false);
      ASSERT_TRUE(cipher.ok());
      Result<std::string> plain = cipher.value.open(file);
      ASSERT_TRUE(plain.ok());
      EXPECT_NE(plain.value.find(clip.substr(20000, 64)), std::string::npos);
      struct stat st;
      ASSERT_EQ(::stat(keptPath().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_FALSE(fs::exists(home.settings() + "/history.key"));
    }

    ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
    (void)daemon->wait();
    daemon.reset();
    cloud.answer("audio/transcriptions", Reply::transcript(kDaemonSentence));
    startDaemon();
    if (history) {
      EXPECT_EQ(retried(), kDaemonSentence);
      EXPECT_EQ(uploads().back(), upload(clip));
      EXPECT_FALSE(keptOnDisk());
    } else {
      nothingToRetry();
    }
    daemon.reset();
  }
}

// A file in the clip's place that is not a clip sealed by this user's
// daemon, or one whose time is over, is removed and ignored.
TEST_F(RetryTest, FileThatIsNoKeptClipIsIgnoredAndRemoved) {
  home.setSetting("history", "on");
  Result<JournalCipher> cipher = journalCipher(true);
  ASSERT_TRUE(cipher.ok());
  JournalCipher otherKey(std::string(32, 'k'));
  auto sealed = [](const JournalCipher& c, const std::string& plain) { return c.seal(plain).value; };
  const std::string header = R"({"clip":"start","route":"App","class":"gedit","language":"","until":99999999999999})";
  const std::string good = sealed(cipher.value, header + "\n" + clip);
  struct Case {
    const char* what;
    std::function<void()> place;
  } cases[] = {
      {"garbage", [&] { home.write("run/voxlet.sock.clip", "not sealed at all", 0600); }},
      {"cut short", [&] { home.write("run/voxlet.sock.clip", good.substr(0, good.size() - 1), 0600); }},
      {"another key", [&] { home.write("run/voxlet.sock.clip", sealed(otherKey, header + "\n" + clip), 0600); }},
      {"kept text", [&] {
         home.write("run/voxlet.sock.clip", sealed(cipher.value, R"({"pending":"Not this.","until":99999999999999})"),
                    0600);
       }},
      {"odd byte count", [&] { home.write("run/voxlet.sock.clip", sealed(cipher.value, header + "\n" + clip + "x"), 0600); }},
      {"over two minutes",
       [&] { home.write("run/voxlet.sock.clip", sealed(cipher.value, header + "\n" + std::string(4000002, 'a')), 0600); }},
      {"unknown delivery", [&] {
         std::string h = header;
         h.replace(h.find("start"), 5, "shell");
         home.write("run/voxlet.sock.clip", sealed(cipher.value, h + "\n" + clip), 0600);
       }},
      {"time over", [&] {
         std::string h = header;
         h.replace(h.find("99999999999999"), 14, "1000");
         home.write("run/voxlet.sock.clip", sealed(cipher.value, h + "\n" + clip), 0600);
       }},
      {"a link", [&] {
         home.write("elsewhere", good, 0600);
         fs::create_symlink(home.path("elsewhere"), keptPath());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.place();
    startDaemon();
    EXPECT_FALSE(keptOnDisk());
    nothingToRetry();
    daemon.reset();
  }
  EXPECT_EQ(home.read("elsewhere"), good);  // a link's target is left alone
  EXPECT_TRUE(uploads().empty());

  // The same record, well placed, is taken over.
  home.write("run/voxlet.sock.clip", good, 0600);
  startDaemon();
  EXPECT_EQ(retried(), kDaemonSentence);
  EXPECT_EQ(uploads().back(), upload(clip));
}

}  // namespace
}  // namespace voxlet
