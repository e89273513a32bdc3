// The real `voxlet studio` against hostile local clients: silent and slow
// connections, floods, crafted heads and bodies, other users, a task limit,
// and concurrent history writers. Raw sockets on 127.0.0.1 only; every wait
// is bounded.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/process.h"
#include "testing/daemon_fixture.h"
#include "store/journal.h"
#include "testing/fake_cloud.h"
#include "testing/harness.h"
#include "testing/model_pack.h"

namespace voxlet {
namespace {

using testing::Client;
using testing::DaemonWorldTest;
using testing::kDaemonSentence;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using Steady = std::chrono::steady_clock;

constexpr char kKey[] = "gsk_hostile_test_key_0123456789";

std::string fileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Fd dial(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  return fd;
}

// Everything the peer sends until it closes the connection or `limit`
// passes; `closed` tells which.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit, bool* closed = nullptr) {
  std::string got;
  const auto until = Steady::now() + limit;
  if (closed) *closed = false;
  while (Steady::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

struct Reply {
  int status = 0;  // 0: none
  std::string head, body;
};

// Reads one reply (its Content-Length decides the body) within `limit`.
// Bytes beyond it stay in `rest`.
Reply readReply(int fd, std::string& rest, std::chrono::milliseconds limit = 10s) {
  Reply r;
  const auto until = Steady::now() + limit;
  for (;;) {
    size_t end = rest.find("\r\n\r\n");
    if (end != std::string::npos) {
      r.head = rest.substr(0, end + 2);
      size_t cl = r.head.find("Content-Length: ");
      size_t length = cl == std::string::npos ? 0 : std::stoul(r.head.substr(cl + 16));
      if (rest.size() >= end + 4 + length) {
        r.status = std::atoi(r.head.c_str() + 9);
        r.body = rest.substr(end + 4, length);
        rest.erase(0, end + 4 + length);
        return r;
      }
    }
    if (Steady::now() >= until) return Reply();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return Reply();
    rest.append(buf, static_cast<size_t>(n));
  }
}

bool sendAll(int fd, std::string_view bytes) { return writeAll(fd, bytes.data(), bytes.size()).ok(); }

size_t countEntries(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) n += e.is_symlink() ? 0 : e.path().filename() != "." ? 1 : 0;
  return n;
}

// One running `voxlet studio`, started through `wrapper` (a limit, another
// user) when given.
class Studio {
 public:
  explicit Studio(std::vector<std::string> env = {}, const std::string& wrapper = "") {
    std::string cmd = "exec " + wrapper + " \"$0\" studio";
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.push_back(*e);
    vars.push_back(std::string("GROQ_API_KEY=") + kKey);
    bool headlessGiven = false;
    for (auto& v : env) headlessGiven |= v.rfind("MOSSVALE_HEADLESS=", 0) == 0;
    if (!headlessGiven) vars.push_back("MOSSVALE_HEADLESS=1");
    vars.insert(vars.end(), env.begin(), env.end());
    auto started = Child::start(Context::background(), ProcessSpec({"sh", "-c", cmd, VOXLET_BINARY}, vars),
                                Child::Pipes{false, true});
    if (!started.ok()) throw std::runtime_error(started.err.message());
    child_ = std::move(started.value);
  }
  ~Studio() {
    child_->kill();
    child_->wait();
  }

  // Takes the address from standard output (headless).
  void connect() {
    std::string line;
    const auto until = Steady::now() + 10s;
    while (line.find('\n') == std::string::npos && Steady::now() < until) {
      pollfd p{child_->stdoutFd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(child_->stdoutFd(), &c, 1) != 1) break;
      line += c;
    }
    ASSERT_FALSE(line.empty()) << "no address printed";
    line.pop_back();
    useAddress(line);
  }

  void useAddress(const std::string& address) {
    size_t hash = address.find("/#");
    ASSERT_NE(hash, std::string::npos) << address;
    origin = address.substr(0, hash);
    token = address.substr(hash + 2);
    port = std::stoi(origin.substr(17));
  }

  std::string host() const { return origin.substr(7); }

  // A request head: `extra` header lines (each ending in CRLF) after the
  // host, the origin and the token when `authorised`.
  std::string head(const std::string& method, const std::string& path, const std::string& extra,
                   bool authorised = true) const {
    std::string h = method + " " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n";
    if (authorised) h += "Origin: " + origin + "\r\nX-Mossvale: " + token + "\r\n";
    return h + extra + "\r\n";
  }
  std::string post(const std::string& path, const std::string& body, bool authorised = true) const {
    return head("POST", path, "Content-Length: " + std::to_string(body.size()) + "\r\n", authorised) + body;
  }

  // One request on a fresh connection and its reply.
  Reply ask(const std::string& request, std::chrono::milliseconds limit = 10s) const {
    Fd fd = dial(port);
    if (!fd.valid() || !sendAll(fd.get(), request)) return Reply();
    std::string rest;
    return readReply(fd.get(), rest, limit);
  }

  pid_t pid() const { return child_->pid(); }
  bool alive() const {
    auto st = testing::procStat(child_->pid());
    return st && st->state != 'Z';
  }
  size_t threads() const { return countEntries("/proc/" + std::to_string(pid()) + "/task"); }
  size_t descriptors() const { return countEntries("/proc/" + std::to_string(pid()) + "/fd"); }
  std::optional<Error> exited(std::chrono::milliseconds limit) {
    if (!eventually([&] { return !alive(); }, limit)) return std::nullopt;
    return child_->wait();
  }

  std::string origin, token;
  int port = 0;

 private:
  std::unique_ptr<Child> child_;
};

class StudioHostileTest : public ::testing::Test {
 protected:
  void SetUp() override { bin.install("secret-tool"); }
  Studio& start(std::vector<std::string> env = {}) {
    studio_ = std::make_unique<Studio>(std::move(env));
    studio_->connect();
    return *studio_;
  }
  testing::TempHome home;
  testing::StandIns bin{home};
  testing::FakeCloud cloud;
  std::unique_ptr<Studio> studio_;
};

// --- Connections that say nothing, or say it slowly.

TEST_F(StudioHostileTest, SilentAndTricklingHeadsAreClosed) {
  Studio& s = start();
  Fd silent = dial(s.port);
  Fd trickling = dial(s.port);
  const std::string head = s.head("POST", "/ping", "Content-Length: 2\r\n");
  // One byte every 300 ms: the whole head would take far longer than 5 s.
  bool closed = false;
  const auto started = Steady::now();
  for (size_t i = 0; i < head.size() && Steady::now() - started < 12s; ++i) {
    if (!sendAll(trickling.get(), head.substr(i, 1))) {
      closed = true;
      break;
    }
    readUntilClosed(trickling.get(), 300ms, &closed);
    if (closed) break;
  }
  EXPECT_TRUE(closed) << "a head sent a byte at a time was never dropped";
  EXPECT_LT(Steady::now() - started, 8s);
  bool silentClosed = false;
  readUntilClosed(silent.get(), 3s, &silentClosed);
  EXPECT_TRUE(silentClosed) << "a connection that sent nothing is still open";
  // A kept-alive connection gets the same time for its next head.
  Fd kept = dial(s.port);
  std::string rest;
  ASSERT_TRUE(sendAll(kept.get(), s.post("/ping", "{}")));
  EXPECT_EQ(readReply(kept.get(), rest).status, 200);
  bool keptClosed = false;
  readUntilClosed(kept.get(), 8s, &keptClosed);
  EXPECT_TRUE(keptClosed);
}

TEST_F(StudioHostileTest, AFloodOfIdleConnectionsGivesWayToThePage) {
  Studio& s = start();
  const size_t idleThreads = s.threads();
  // Far more than the Studio keeps; those that waited longest give way.
  std::vector<Fd> flood;
  for (int i = 0; i < 1500; ++i) {
    Fd fd = dial(s.port);
    ASSERT_TRUE(fd.valid()) << i;
    // Half of them have begun a head.
    if (i % 2 == 0) sendAll(fd.get(), "POST /ping HTTP/1.1\r\n");
    flood.push_back(std::move(fd));
  }
  for (int i = 0; i < 5; ++i) {
    Reply r = s.ask(s.post("/ping", "{}"), 5s);
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, "true\n");
  }
  EXPECT_LE(s.descriptors(), 600u);
  EXPECT_LE(s.threads(), idleThreads + 4);
  flood.clear();
  EXPECT_TRUE(eventually([&] { return s.threads() <= idleThreads + 1; }, 10s)) << s.threads();
}

// --- Crafted requests.

TEST_F(StudioHostileTest, CraftedRequestsAreRefusedAtOnceAndClosed) {
  Studio& s = start();
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"negative length", s.head("POST", "/ping", "Content-Length: -5\r\n") + "{}", 400},
      {"overflowing length", s.head("POST", "/ping", "Content-Length: 18446744073709551617\r\n") + "{}", 400},
      {"two different lengths", s.head("POST", "/ping", "Content-Length: 2\r\nContent-Length: 3\r\n") + "{} ", 400},
      {"length and chunked", s.head("POST", "/ping", "Content-Length: 7\r\n" + chunked) + "2\r\n{}\r\n0\r\n\r\n", 400},
      {"a coding before chunked", s.head("POST", "/ping", "Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n", 400},
      {"negative chunk size", s.head("POST", "/ping", chunked) + "-5\r\n{}\r\n0\r\n\r\n", 400},
      {"chunk size past any body", s.head("POST", "/ping", chunked) + "fffffffffffffffff\r\n{}", 400},
      {"8 MiB of headers", s.head("GET", "/", "X-Filler: " + std::string(8 << 20, 'a') + "\r\n"), 400},
      {"no version", "GET /\r\nHost: " + s.host() + "\r\n\r\n", 400},
      {"folded header", s.head("GET", "/", "X-A: a\r\n b\r\n"), 400},
  };
  for (const Case& c : cases) {
    Fd fd = dial(s.port);
    // Sent from a thread of its own: a refusal may come before all is sent.
    std::thread sender([&] { sendAll(fd.get(), c.request); });
    bool closed = false;
    const auto started = Steady::now();
    std::string got = readUntilClosed(fd.get(), 5s, &closed);
    ::shutdown(fd.get(), SHUT_RDWR);
    sender.join();
    EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.name << ": " << got;
    EXPECT_TRUE(closed) << c.name << ": the connection stayed open";
    EXPECT_LT(Steady::now() - started, 3s) << c.name;
    EXPECT_EQ(got.find("EXCEPTION"), std::string::npos) << c.name;
  }
  EXPECT_EQ(s.ask(s.post("/ping", "{}")).status, 200);
}

TEST_F(StudioHostileTest, RefusedBodiesAreNeverRead) {
  Studio& s = start();
  // The head promises 60 MiB; none of it is sent, yet the refusal comes.
  for (bool authorised : {false, true}) {
    Fd fd = dial(s.port);
    std::string head = s.head("POST", "/save", "Content-Length: " + std::to_string(60 << 20) + "\r\n", authorised);
    ASSERT_TRUE(sendAll(fd.get(), head));
    std::string rest;
    Reply r = readReply(fd.get(), rest, 3s);
    EXPECT_EQ(r.status, authorised ? 400 : 403) << authorised;
    bool closed = false;
    readUntilClosed(fd.get(), 3s, &closed);
    EXPECT_TRUE(closed) << authorised;
  }
}

TEST_F(StudioHostileTest, BodiesAndRangesAreReadAsThePartSays) {
  Studio& s = start();
  const std::string meadow = fileContent(testing::sourceDir() + "/ui/meadow.png");
  std::string many = "bytes=0-";
  for (int i = 1; i < 400; ++i) many += ",0-" + std::to_string(meadow.size() - 1);
  Reply whole = s.ask(s.head("GET", "/ui/meadow.png", "Range: " + many + "\r\n", false));
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == meadow) << whole.body.size() << " bytes for a file of " << meadow.size();

  const std::string multipart = "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--x--\r\n";
  struct Case {
    std::string name, path, type, body;
    int status;
    std::string reply;
  } cases[] = {
      {"json sent as a form", "/ping", "multipart/form-data; boundary=x", "{}", 200, "true\n"},
      {"a form's body", "/save", "multipart/form-data; boundary=x", multipart, 400,
       "Request failed. Check the key, connection or local file permissions.\n"},
      {"4 MiB of brackets", "/save", "application/json", std::string(4 << 20, '['), 400,
       "Request failed. Check the key, connection or local file permissions.\n"},
  };
  for (const Case& c : cases) {
    Reply r = s.ask(s.head("POST", c.path, "Content-Type: " + c.type + "\r\nContent-Length: " +
                                               std::to_string(c.body.size()) + "\r\n") + c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
    EXPECT_EQ(r.head.find("EXCEPTION"), std::string::npos) << c.name << r.head;
  }
  // A body sent in chunks is read whole.
  Reply chunked = s.ask(s.head("POST", "/ping", "Transfer-Encoding: chunked\r\n") + "1\r\n{\r\n1;x=y\r\n}\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.body, "true\n");
}

TEST_F(StudioHostileTest, PipelinedRequestsAreAnsweredInOrder) {
  Studio& s = start();
  Fd fd = dial(s.port);
  ASSERT_TRUE(sendAll(fd.get(), s.post("/ping", "{}") + s.post("/state", "{}") + s.head("GET", "/nothing", "", false)));
  std::string rest;
  Reply first = readReply(fd.get(), rest), second = readReply(fd.get(), rest), third = readReply(fd.get(), rest);
  EXPECT_EQ(first.body, "true\n");
  EXPECT_EQ(second.status, 200);
  EXPECT_NE(second.body.find("\"linux\":true"), std::string::npos) << second.body;
  EXPECT_EQ(third.status, 403);
}

// --- Limits of the system and of the process.

TEST_F(StudioHostileTest, ARefusedThreadStartRefusesOnlyThatRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "a task limit binds only a user without privileges: needs root to switch";
  // The Studio runs as a user of its own with room for one thread more
  // than its three (main, idle watcher, caption timer).
  const uid_t other = testing::otherUser();
  studio_ = std::make_unique<Studio>(std::vector<std::string>{},
                                     "prlimit --nproc=4:4 -- setpriv --reuid=" + std::to_string(other) +
                                         " --regid=" + std::to_string(other) + " --clear-groups --");
  Studio& s = *studio_;
  s.connect();
  ASSERT_TRUE(eventually([&] { return s.threads() == 3; }, 5s)) << s.threads();
  const size_t limit = 4;
  // The one worker is held by a body that has not come yet...
  Fd held = dial(s.port);
  ASSERT_TRUE(sendAll(held.get(), s.head("POST", "/ping", "Content-Length: 2\r\n")));
  ASSERT_TRUE(eventually([&] { return s.threads() == limit; }, 5s));
  // ...so these cannot have a thread of their own.
  std::vector<Fd> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(dial(s.port));
    ASSERT_TRUE(sendAll(more.back().get(), s.post("/ping", "{}")));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(s.alive());
  ASSERT_TRUE(sendAll(held.get(), "{}"));
  std::string rest;
  EXPECT_EQ(readReply(held.get(), rest).status, 200);
  // The Studio still serves: the waiting requests, then new ones.
  for (Fd& fd : more) {
    std::string r;
    EXPECT_EQ(readReply(fd.get(), r).status, 200);
  }
  EXPECT_EQ(s.ask(s.post("/ping", "{}")).status, 200);
  EXPECT_TRUE(s.alive());
}

// --- Local recognisers.

TEST_F(StudioHostileTest, OneLocalRecogniserAtATimeAndLeaversStopWaiting) {
  testing::FakeModelPack pack(home);
  pack.setFault(testing::PackModule::kWhisper, testing::PackFault::kHang);
  home.setSetting("engine", "offline");
  Studio& s = start();
  const std::string hear = s.post("/hear", testing::tonePcm(4000, 8000));
  auto runs = [&] { return pack.records("pywhispercpp", "transcribe").size(); };
  std::vector<Fd> callers;
  for (int i = 0; i < 6; ++i) {
    callers.push_back(dial(s.port));
    ASSERT_TRUE(sendAll(callers.back().get(), hear));
  }
  ASSERT_TRUE(eventually([&] { return runs() == 1; }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(runs(), 1u) << "recognisers ran side by side";
  // Every caller leaves: the one that ran is abandoned, the others never
  // start theirs, and the next caller's turn comes at once.
  callers.clear();
  pack.setFault(testing::PackModule::kWhisper, testing::PackFault::kNone);
  Reply r = s.ask(hear, 10s);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(runs(), 2u);
}

TEST_F(StudioHostileTest, AHungCaptionDecoderHoldsNeitherCallersNorTheClose) {
  testing::FakeModelPack pack(home);
  pack.setFault(testing::PackModule::kSherpa, testing::PackFault::kStall);
  Studio& s = start({"VOXLET_STUDIO_TIMERS=6000,50"});
  const std::string frame = testing::silencePcm(1600);
  auto loads = [&] { return pack.records("sherpa_onnx", "load"); };
  // A frame the decoder never answers, and a caller waiting behind it; both
  // give up.
  Fd first = dial(s.port), second = dial(s.port);
  ASSERT_TRUE(sendAll(first.get(), s.post("/partial?id=a", frame)));
  ASSERT_TRUE(eventually([&] { return loads().size() == 1; }, 5s));
  ASSERT_TRUE(sendAll(second.get(), s.post("/partial?id=a", frame)));
  std::this_thread::sleep_for(300ms);
  first.reset();
  second.reset();
  // The preview is closed then, long before the decoder's own deadline.
  const int decoder = loads()[0].pid;
  EXPECT_TRUE(eventually([&] { return !testing::procStat(decoder) || testing::procStat(decoder)->state == 'Z'; }, 5s));
  // A caller that stays with a hung frame does not hold back the idle close.
  Fd held = dial(s.port);
  ASSERT_TRUE(sendAll(held.get(), s.post("/partial?id=b", frame)));
  auto exit = s.exited(15s);
  ASSERT_TRUE(exit.has_value()) << "the idle close waited for the preview";
  EXPECT_TRUE(exit->ok()) << exit->message();
}

TEST_F(StudioHostileTest, IdleCloseEndsTheStudioWhateverIsInFlight) {
  Studio& s = start({"VOXLET_STUDIO_TIMERS=1000,50"});
  // A request whose body never comes, a kept-alive connection and a silent
  // one are all open when the idle time runs out.
  Fd held = dial(s.port), kept = dial(s.port), silent = dial(s.port);
  ASSERT_TRUE(sendAll(held.get(), s.head("POST", "/ping", "Content-Length: 2\r\n")));
  std::string rest;
  ASSERT_TRUE(sendAll(kept.get(), s.post("/ping", "{}")));
  ASSERT_EQ(readReply(kept.get(), rest).status, 200);
  auto exit = s.exited(10s);
  ASSERT_TRUE(exit.has_value()) << "the Studio did not end after its idle close";
  EXPECT_TRUE(exit->ok()) << exit->message();
}

// --- The token stays with the user.

TEST_F(StudioHostileTest, TheBrowserGetsAPrivatePageNeverTheToken) {
  bin.script("xdg-open", "echo \"$@\" > \"$VOXLET_STANDIN_LOG/xdg-open.args\"\n"
                         "tr '\\0' ' ' < /proc/$$/cmdline > \"$VOXLET_STANDIN_LOG/xdg-open.cmdline\"");
  studio_ = std::make_unique<Studio>(std::vector<std::string>{"MOSSVALE_HEADLESS="});
  Studio& s = *studio_;
  ASSERT_TRUE(eventually([&] { return !bin.log("xdg-open.cmdline").empty(); }));
  std::string path = bin.log("xdg-open.args");
  path.pop_back();
  const std::string dir = fs::path(path).parent_path();
  struct stat fileStat, dirStat;
  ASSERT_EQ(::stat(path.c_str(), &fileStat), 0) << path;
  ASSERT_EQ(::stat(dir.c_str(), &dirStat), 0) << dir;
  EXPECT_EQ(fileStat.st_mode & 07777, 0600u);
  EXPECT_EQ(dirStat.st_mode & 07777, 0700u);
  EXPECT_EQ(fileStat.st_uid, ::geteuid());
  const std::string page = fileContent(path);
  size_t url = page.find("url=");
  ASSERT_NE(url, std::string::npos) << page;
  s.useAddress(page.substr(url + 4, page.find('"', url) - url - 4));
  ASSERT_EQ(s.token.size(), 64u);

  // Nothing another user can read holds it: not the launcher's command line,
  // not the Studio's, not its environment.
  EXPECT_EQ(bin.log("xdg-open.cmdline").find(s.token), std::string::npos);
  EXPECT_EQ(bin.log("xdg-open.cmdline").find("127.0.0.1"), std::string::npos);
  for (const char* what : {"cmdline", "environ"})
    EXPECT_EQ(fileContent("/proc/" + std::to_string(s.pid()) + "/" + what).find(s.token), std::string::npos) << what;
  if (::geteuid() == 0) {
    const std::string other = std::to_string(testing::otherUser());
    auto peek = runProcess(Context::withTimeout(Context::background(), 10s),
                           {{"setpriv", "--reuid=" + other, "--regid=" + other, "--clear-groups", "--", "cat", path}});
    EXPECT_FALSE(peek.err.ok()) << "another user read the page";
    EXPECT_EQ(peek.output.find(s.token), std::string::npos);
  } else {
    std::printf("not root: the page was not read as another user\n");
  }

  // The page is gone once it has let the browser in.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(s.ask(s.post("/ping", "{}")).status, 200);
  EXPECT_TRUE(eventually([&] { return !fs::exists(path) && !fs::exists(dir); }, 5s));

  // And at the end of a Studio that never let anything in, by a signal too.
  for (bool bySignal : {false, true}) {
    bin.put("xdg-open.args", "");
    bin.put("xdg-open.cmdline", "");
    Studio unused({"MOSSVALE_HEADLESS=", bySignal ? "VOXLET_STUDIO_TIMERS=600000,50" : "VOXLET_STUDIO_TIMERS=500,50"});
    ASSERT_TRUE(eventually([&] { return !bin.log("xdg-open.cmdline").empty(); }));
    std::string unusedPath = bin.log("xdg-open.args");
    unusedPath.pop_back();
    ASSERT_TRUE(fs::exists(unusedPath));
    if (bySignal) ::kill(unused.pid(), SIGTERM);
    ASSERT_TRUE(unused.exited(10s).has_value()) << bySignal;
    EXPECT_FALSE(fs::exists(fs::path(unusedPath).parent_path())) << bySignal;
  }
}

// --- History written by the Studio and the daemon at once.

using StudioAndDaemonTest = DaemonWorldTest;

TEST_F(StudioAndDaemonTest, ConcurrentRecordsOnAFreshHomeKeepEveryEntry) {
  home.setSetting("history", "on");
  ASSERT_FALSE(home.exists(".config/voxlet/history.key"));
  startDaemon();
  Studio s;
  s.connect();
  record();
  std::atomic<bool> go{false};
  std::atomic<int> stored{0};
  std::mutex mu;
  std::vector<std::string> refused;  // what the calls that stored nothing got back
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&, i] {
      Fd fd = dial(s.port);
      const std::string body = R"({"Text":"entry )" + std::to_string(i) + R"(","Seconds":1,"Engine":"Groq","LatencyMS":5})";
      const std::string request = s.post("/record", body);
      while (!go.load()) std::this_thread::yield();
      if (!sendAll(fd.get(), request)) {
        std::lock_guard lock(mu);
        refused.push_back("send failed");
        return;
      }
      std::string rest;
      auto reply = readReply(fd.get(), rest);
      if (reply.body == "true\n") {
        stored++;
      } else {
        std::lock_guard lock(mu);
        refused.push_back(std::to_string(reply.status) + " " + reply.body);
      }
    });
  }
  go.store(true);
  Client stop = voxlet("stop");
  for (auto& t : callers) t.join();
  EXPECT_EQ(stop.out, "processing\n");
  EXPECT_EQ(stored.load(), 16) << ::testing::PrintToString(refused);
  ASSERT_TRUE(eventually([&] { return typed() == kDaemonSentence; })) << typed();
  auto entries = journal(true);
  ASSERT_TRUE(entries.ok()) << entries.err.message();
  EXPECT_EQ(entries.value.size(), 17u);
}

}  // namespace
}  // namespace voxlet
