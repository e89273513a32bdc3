// The real daemon against hostile and unlucky clients: silent ones, ones
// that gave up, other users, too many at once, and a system that refuses
// descriptors or threads.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "base/process.h"
#include "base/unix_socket.h"
#include "control/daemon.h"
#include "testing/daemon_fixture.h"
#include "control/intake.h"
#include "testing/fake_cloud.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

// The world's names: its stand-ins, key, sentence and helpers.
using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using HostileTest = DaemonWorldTest;

TEST_F(HostileTest, SilentClientsDoNotHoldUpStop) {
  startDaemon();
  record();
  std::vector<Fd> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(connect());
  // Each of them would hold a reader of one word at a time for a second.
  Client stop = voxlet("stop");
  EXPECT_EQ(stop.out, "processing\n");
  EXPECT_TRUE(eventually([&] { return typed() == kDaemonSentence; })) << typed();
}

TEST_F(HostileTest, AcceptingSurvivesRunningOutOfDescriptors) {
  // A hard limit the daemon cannot raise: watchers use up its descriptors.
  startDaemon("prlimit --nofile=40:40 --");
  std::vector<Fd> watchers;
  for (int i = 0; i < 60; ++i) {
    Fd fd = connect();
    if (!fd.valid()) break;
    if (!writeAll(fd.get(), "watch\n", 6).ok()) break;
    watchers.push_back(std::move(fd));
  }
  ASSERT_EQ(watchers.size(), 60u);
  // Some of them are past the daemon's limit. Once they go, it serves again.
  std::this_thread::sleep_for(300ms);
  watchers.clear();
  EXPECT_TRUE(eventually([&] { return voxlet("status").out == "idle\n"; }));
}

TEST_F(HostileTest, DescriptorLimitIsRaisedToTheHardLimit) {
  startDaemon("prlimit --nofile=64:4096 --");
  std::ifstream limits("/proc/" + std::to_string(daemon->pid()) + "/limits");
  std::string line;
  bool seen = false;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    seen = true;
    EXPECT_NE(line.find("4096                 4096"), std::string::npos) << line;
  }
  EXPECT_TRUE(seen);
}

TEST_F(HostileTest, WordOfAClientThatGaveUpIsNotCarriedOut) {
  startDaemon();
  // The daemon is frozen long enough for the client to give up (its own
  // six seconds); the word still waits in the socket.
  freeze();
  Client start = voxlet("start");
  // A raw client that sends its word and hangs up at once.
  Fd raw = connect();
  ASSERT_TRUE(writeAll(raw.get(), "clipboard\n", 10).ok());
  raw.reset();
  ASSERT_EQ(::kill(daemon->pid(), SIGCONT), 0);
  EXPECT_EQ(start.out, "unknown command or service unavailable\n");
  EXPECT_EQ(start.status, 1);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(voxlet("status").out, "idle\n");
  EXPECT_EQ(bin.log("pw-record"), "");
}

TEST_F(HostileTest, ControlSocketIsPrivateEvenUnderALooseUmask) {
  startDaemon("", 0, "umask 000;");
  struct stat st;
  ASSERT_EQ(::stat(socketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HostileTest, RuntimeDirectoryOthersCanWriteIsRefused) {
  ::chmod(home.path("run").c_str(), 01777);
  ::setenv("GROQ_API_KEY", kDaemonKey, 1);
  Client serve = voxlet("serve");
  ::unsetenv("GROQ_API_KEY");
  EXPECT_EQ(serve.out, "runtime directory " + home.path("run") + ": writable by others\n");
  EXPECT_EQ(serve.status, 1);
  EXPECT_FALSE(fs::exists(socketPath()));
}

TEST_F(HostileTest, AnotherUserIsNotServed) {
  // The daemon runs as a user of its own; this process is another user
  // (root, which passes the file permissions: only the peer check stops it).
  uid_t user = otherUser();
  startDaemon("setpriv --reuid=" + std::to_string(user) + " --regid=" + std::to_string(user) + " --clear-groups",
              user);
  for (const char* word : {"status\n", "capture\n", "start\n"}) {
    Fd fd = connect();
    ASSERT_TRUE(fd.valid());
    (void)writeAll(fd.get(), word, strlen(word));
    EXPECT_EQ(answer(fd.get()), "") << word;
  }
  EXPECT_EQ(voxlet("status").out, "idle\n");  // its own user is served
  EXPECT_EQ(bin.log("pw-record"), "");
}

// The tasks (processes and threads) that run as `uid` now.
int tasksOf(uid_t uid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream status(e.path() / "status");
    std::string line;
    bool mine = false;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) == 0) mine = std::stoul(line.substr(4)) == uid;
      if (mine && line.rfind("Threads:", 0) == 0) n += std::stoi(line.substr(8));
    }
  }
  return n;
}

TEST_F(HostileTest, RefusedThreadsFailTheTaskNotTheDaemon) {
  // The daemon may have 64 tasks of its user at most; sleepers of the same
  // user use up what is left when the test says so.
  const int kLimit = 64;
  uid_t user = otherUser();
  std::string as = "setpriv --reuid=" + std::to_string(user) + " --regid=" + std::to_string(user) + " --clear-groups ";
  bin.put("wtype.exit", "1");  // the dictation stays pending
  startDaemon("prlimit --nproc=" + std::to_string(kLimit) + " -- " + as, user);
  record();
  EXPECT_EQ(voxlet("stop").out, "processing\n");
  ASSERT_TRUE(eventually([&] { return !typed().empty(); }));
  ASSERT_TRUE(eventually([&] { return voxlet("status").out == "idle\n"; }));
  std::this_thread::sleep_for(1500ms);  // the notification tasks end

  std::vector<std::unique_ptr<Child>> sleepers;
  auto exhaust = [&] {
    for (int n = kLimit - tasksOf(user) + 2; n > 0; --n) {
      auto c = Child::start(Context::background(), {{"sh", "-c", "exec " + as + "sleep 600"}}, Child::Pipes{});
      ASSERT_TRUE(c.ok());
      sleepers.push_back(std::move(c.value));
    }
    ASSERT_TRUE(eventually([&] { return tasksOf(user) >= kLimit; }));
  };

  // No new thread or process for that user from now on.
  exhaust();
  EXPECT_EQ(voxlet("paste").out, "idle\n");
  EXPECT_EQ(voxlet("status").out, "idle\n");

  // The text is still there for a later copy.
  sleepers.clear();
  EXPECT_EQ(voxlet("copy").out, "processing\n");
  EXPECT_TRUE(eventually([&] { return bin.log("clipboard") == kDaemonSentence; })) << bin.log("clipboard");
  ASSERT_TRUE(eventually([&] { return voxlet("status").out == "idle\n"; }));

  // A dictation that cannot start its task ends at once.
  std::this_thread::sleep_for(1500ms);
  exhaust();
  EXPECT_EQ(voxlet("start").out, "idle\n");
  EXPECT_EQ(voxlet("status").out, "idle\n");
  sleepers.clear();
}

TEST_F(HostileTest, DaemonHoldingTheKeyCannotBeDumpedOrTraced) {
  uid_t user = otherUser();
  startDaemon("setpriv --reuid=" + std::to_string(user) + " --regid=" + std::to_string(user) + " --clear-groups",
              user);
  // A process that may not be dumped has its /proc files owned by root, so
  // its own user can neither ptrace it nor read its memory, and it leaves no
  // core file.
  for (const char* file : {"mem", "environ"}) {
    struct stat st;
    ASSERT_EQ(::stat(("/proc/" + std::to_string(daemon->pid()) + "/" + file).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << file;
  }
  // Its own user still drives it.
  EXPECT_EQ(voxlet("status").out, "idle\n");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Where in the memory of process `pid` the bytes `needle` stand: one line
// per copy, "ADDRESS MAPPING BYTES-AROUND-IT" (which tells whose buffer
// holds it). Needs the right to read the process's memory
// (ptrace access: root, or the same user while the process may be dumped).
std::vector<std::string> copiesIn(pid_t pid, const std::string& needle, std::string* error) {
  std::vector<std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  Fd mem(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (!mem.valid()) {
    *error = std::string("open mem: ") + strerror(errno);
    return found;
  }
  // A sanitizer's shadow memory is terabytes of reserved zeros: nothing of
  // the program's own is that large.
  constexpr unsigned long kLargest = 1ul << 30;
  constexpr size_t kChunk = 1 << 20;
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
    std::string name;
    size_t slash = line.find_first_of("/[");
    if (slash != std::string::npos) name = line.substr(slash);
    if (name == "[vvar]" || name == "[vsyscall]" || to - from > kLargest) continue;
    // Chunks overlap by the needle's length less one, so that no copy is
    // split between two.
    std::string bytes;
    for (unsigned long at = from; at < to;) {
      size_t keep = bytes.size() >= needle.size() ? needle.size() - 1 : bytes.size();
      unsigned long base = at - keep;
      bytes.erase(0, bytes.size() - keep);
      size_t want = std::min<unsigned long>(kChunk, to - at);
      bytes.resize(keep + want);
      ssize_t n = ::pread(mem.get(), bytes.data() + keep, want, static_cast<off_t>(at));
      if (n <= 0) break;
      bytes.resize(keep + static_cast<size_t>(n));
      at += static_cast<unsigned long>(n);
      for (size_t i = bytes.find(needle); i != std::string::npos; i = bytes.find(needle, i + 1)) {
        char where[32];
        std::snprintf(where, sizeof where, "%lx ", base + i);
        std::string around = bytes.substr(i >= 48 ? i - 48 : 0, 48 + needle.size() + 16);
        for (char& ch : around)
          if (ch < 32 || ch > 126) ch = '.';
        found.push_back(where + (name.empty() ? std::string("[anonymous]") : name) + " " + around);
      }
    }
  }
  return found;
}

TEST_F(HostileTest, KeyStaysInOneCopyAfterDictations) {
  // The process may not be dumped, so only a reader with ptrace rights over
  // any process (root, as in CI) sees its memory.
  for (bool fromKeyring : {false, true}) {
    SCOPED_TRACE(fromKeyring ? "key from the keyring" : "key from the environment");
    if (fromKeyring) bin.put("secret-tool.key", kDaemonKey);
    startDaemon(fromKeyring ? "env -u GROQ_API_KEY" : "");
    std::string error;
    copiesIn(daemon->pid(), kDaemonKey, &error);
    if (!error.empty()) {
      // Without the right the scan proves nothing, so it fails unless the
      // machine says why it cannot be run here.
      const char* reason = std::getenv("VOXLET_NO_MEMORY_SCAN");
      if (reason && *reason) GTEST_SKIP() << "memory scan turned off (" << reason << "): " << error;
      FAIL() << "the daemon's memory cannot be read here: " << error
             << " (set VOXLET_NO_MEMORY_SCAN to the reason to skip this check)";
    }
    for (int i = 0; i < 3; ++i) {
      fs::remove(bin.logDir() + "/typed");
      record();
      EXPECT_EQ(voxlet("stop").out, "processing\n");
      ASSERT_TRUE(eventually([&] { return typed() == kDaemonSentence; })) << typed();
      ASSERT_TRUE(eventually([&] { return voxlet("status").out == "idle\n"; }));
    }
    std::vector<std::string> copies = copiesIn(daemon->pid(), kDaemonKey, &error);
    ASSERT_EQ(error, "");
    if (kSanitized) {
      // The sanitizer runtime keeps a snapshot of the environment the
      // process started with; the shipped program has no such copy.
      std::erase_if(copies, [](const std::string& c) {
        return c.find(std::string("GROQ_API_KEY=") + kDaemonKey) != std::string::npos;
      });
    }
    std::string where;
    for (const auto& c : copies) where += c + "\n";
    EXPECT_EQ(copies.size(), 1u) << where;
    // The network helper that made the requests, still up for the next
    // dictation, keeps none once they are done.
    std::vector<int> helpers = testing::childrenNamed(daemon->pid(), "voxlet-net");
    ASSERT_EQ(helpers.size(), 1u);
    std::vector<std::string> held = copiesIn(helpers[0], kDaemonKey, &error);
    ASSERT_EQ(error, "");
    where.clear();
    for (const auto& c : held) where += c + "\n";
    EXPECT_EQ(held.size(), 0u) << where;
    daemon.reset();
  }
  EXPECT_GE(cloud.requests().size(), 6u);
}

TEST_F(HostileTest, LongWordIsReadToTheEndBeforeClosing) {
  startDaemon();
  // The client sends the word and 31 spaces: the daemon reads 32 bytes.
  Client c = voxlet("status" + std::string(31, ' '));
  EXPECT_EQ(c.out, "idle\n");
  EXPECT_EQ(c.status, 0);
}

TEST_F(HostileTest, ClientWaitsForRoomInAFullBacklog) {
  startDaemon();
  freeze();
  // Fill the backlog of the frozen daemon.
  std::vector<Fd> queued;
  for (int i = 0; i < 1000; ++i) {
    auto conn = connectUnix(socketPath(), true);
    if (!conn.ok()) break;
    queued.push_back(std::move(conn.value));
  }
  ASSERT_LT(queued.size(), 1000u);

  // Still full after a second: a clear error.
  Client busy = voxlet("status");
  EXPECT_EQ(busy.out, "dial unix " + socketPath() + ": daemon busy\n");
  EXPECT_EQ(busy.status, 1);

  // Room within the second: served.
  std::thread thaw([&] {
    std::this_thread::sleep_for(300ms);
    queued.clear();
    ::kill(daemon->pid(), SIGCONT);
  });
  Client status = voxlet("status");
  thaw.join();
  EXPECT_EQ(status.out, "idle\n");
}

TEST(CommandWordTest, FirstReadGivesTheWord) {
  struct Case {
    std::string read;
    std::string word;
    bool known;
  } cases[] = {
      {"status\n", "status", true},
      {"retry\n", "retry", true},
      {"  status \n", "status", true},
      {"Status\n", "Status", false},
      {"status now\n", "status now", false},
      {"status" + std::string(26, ' ') + "ignored", "status", true},
      {std::string("stop\0\n", 6), std::string("stop\0", 5), false},
      {"", "", false},
      {"\xff\xfe", "\xff\xfe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commandWord(c.read), c.word) << c.read;
    EXPECT_EQ(knownWord(commandWord(c.read)), c.known) << c.read;
  }
}

TEST(DaemonTimingsTest, TestTimingsOnlyEverShorten) {
  DaemonTimings shipped;
  struct Case {
    const char* text;
    std::chrono::milliseconds pending, limit, kept, cloud;
  } cases[] = {
      {"pending=2000", 2000ms, shipped.recordingLimit, shipped.keptClip, shipped.cloud},
      {"limit=999999999", shipped.pending, shipped.recordingLimit, shipped.keptClip, shipped.cloud},
      {"pending=99999999999999999999999,limit=500", shipped.pending, 500ms, shipped.keptClip, shipped.cloud},
      {"pending=-5,limit=0", shipped.pending, shipped.recordingLimit, shipped.keptClip, shipped.cloud},
      {"pending=12x", shipped.pending, shipped.recordingLimit, shipped.keptClip, shipped.cloud},
      {"kept=4000,cloud=2000", shipped.pending, shipped.recordingLimit, 4000ms, 2000ms},
      {"kept=6000000,cloud=60000", shipped.pending, shipped.recordingLimit, shipped.keptClip, shipped.cloud},
  };
  for (const auto& c : cases) {
    DaemonTimings t = parseTimings(c.text);
    EXPECT_EQ(t.pending, c.pending) << c.text;
    EXPECT_EQ(t.recordingLimit, c.limit) << c.text;
    EXPECT_EQ(t.keptClip, c.kept) << c.text;
    EXPECT_EQ(t.cloud, c.cloud) << c.text;
  }
}

}  // namespace
}  // namespace voxlet
