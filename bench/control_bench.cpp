// Whole-process figures of the daemon, each beside its floor from the same
// run:
// - `voxlet status` against a bare C client, both started by the small
//   pair_timer program (never by this large threaded process, whose fork
//   would slow both sides alike and hide the difference);
// - the idle daemon's memory as PSS, private and anonymous memory (RSS
//   counts the libraries every desktop process shares);
// - our own time from the second toggle to the first typed chunk against the
//   same pieces run bare: a client command, the recorder's kill, flac when
//   the clip is 4 s or more, one focus query, one typing program start and
//   one loopback POST of the upload's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "base/process.h"
#include "recognition/audio.h"
#include "testing/daemon_world.h"
#include "testing/fake_cloud.h"
#include "testing/harness.h"

extern char** environ;

namespace voxlet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

int64_t monotonicNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double msBetween(int64_t from, int64_t to) { return static_cast<double>(to - from) / 1e6; }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A program started with posix_spawn, as small as a child start can be:
// `input` on standard input, standard output read to its end. Nanosecond
// times of start and exit.
struct Bare {
  int64_t started = 0;
  int64_t ended = 0;
  std::string output;
  bool ok = false;
};

Bare runBare(const std::vector<std::string>& args, std::string_view input = {}) {
  Bare r;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string program = lookPath(args[0]);
  Fd inR, inW, outR, outW;
  if (makePipe(inR, inW) || makePipe(outR, outW)) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inR.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, outW.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);  // as the daemon's children
  pid_t pid;
  r.started = monotonicNs();
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  inR.reset();
  outW.reset();
  std::thread writer([fd = inW.release(), input] {
    (void)writeAll(fd, input.data(), input.size());
    ::close(fd);
  });
  char buf[65536];
  ssize_t n;
  while ((n = ::read(outR.get(), buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
  writer.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.ended = monotonicNs();
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// The daemon world with stand-ins that stamp their start and a fake cloud
// that answers at once.
testing::DaemonOptions stampingDesktop() {
  testing::DaemonOptions o;
  o.standIns = {"pw-record"};
  o.quickDesktop = false;
  o.silent = {"notify-send", "pw-play", "wl-copy"};
  o.transcript = "Thanks for the update.";
  return o;
}

struct World : testing::DaemonHome, testing::DaemonWorld {
  bool ready = false;  // the daemon started and answers

  // `timings` as VOXLET_TEST_TIMINGS of the daemon (empty: none).
  explicit World(const std::string& timings = "") : DaemonWorld(home, stampingDesktop()) {
    // The recorder writes its whole clip at once, so a clip of any length
    // is ready in a moment.
    bin.put("pw-record.chunk", "65536 1");
    for (const char* name : {"hyprctl", "wtype"}) {
      std::filesystem::copy_file(VOXLET_STAMP_STANDIN, bin.bin() + "/" + name,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    bin.put("hyprctl.out", testing::kEditorWindow);
    this->timings = timings;
    key = "gsk_bench_key";
    ready = startDaemon() && command("status") == "idle\n";
  }

  // A command sent by the bare client.
  std::string command(const std::string& word) const {
    return runBare({VOXLET_FLOOR_CLIENT, socketPath(), word}).output;
  }

  // The first stamp of `name` at or after `since`, or 0.
  int64_t stamp(const std::string& name, int64_t since) const {
    std::istringstream in(bin.log("stamps"));
    std::string who;
    int64_t ns;
    while (in >> who >> ns)
      if (who == name && ns >= since) return ns;
    return 0;
  }

  // One dictation of `clip`; the time from the second toggle to the first
  // typed chunk, or a negative value when nothing was typed.
  double dictate(const std::string& clip) {
    bin.put("pw-record.pcm", clip);
    std::filesystem::remove(bin.logDir() + "/pw-record.written");
    command("toggle");
    if (!eventually([&] { return !bin.log("pw-record.written").empty(); })) return -1;
    int64_t t0 = monotonicNs();
    command("toggle");
    int64_t typed = 0;
    eventually([&] { return (typed = stamp("wtype", t0)) != 0; }, 20000ms);
    eventually([&] { return command("status") == "idle\n"; });
    return typed ? msBetween(t0, typed) : -1;
  }
};

// Smaps figures of a process, in KiB.
std::map<std::string, double> memoryOf(pid_t pid) {
  std::map<std::string, double> kib;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string name;
  double value;
  std::string unit;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    if (fields >> name >> value >> unit && unit == "kB") kib[name.substr(0, name.size() - 1)] = value;
  }
  return kib;
}

void BM_StatusAgainstFloor(benchmark::State& state) {
  World w;
  if (!w.ready) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  for (auto _ : state) {
    ProcessResult r = runProcess(Context::background(),
                                 {{VOXLET_PAIR_TIMER, "300", "--", VOXLET_BINARY, "status", "--", VOXLET_FLOOR_CLIENT,
                                   w.socketPath(), "status"}});
    double ours = 0, bare = 0, ratio = 0, oursCpu = 0, bareCpu = 0, cpuRatio = 0;
    if (r.err || std::sscanf(r.output.c_str(), "a_ms=%lf b_ms=%lf ratio=%lf a_cpu_ms=%lf b_cpu_ms=%lf cpu_ratio=%lf",
                             &ours, &bare, &ratio, &oursCpu, &bareCpu, &cpuRatio) != 6) {
      state.SkipWithError("pair_timer failed");
      return;
    }
    state.counters["voxlet_ms"] = ours;
    state.counters["floor_ms"] = bare;
    state.counters["ratio"] = ratio;
    state.counters["voxlet_cpu_ms"] = oursCpu;
    state.counters["floor_cpu_ms"] = bareCpu;
    state.counters["cpu_ratio"] = cpuRatio;
  }
}
BENCHMARK(BM_StatusAgainstFloor)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The daemon's memory after start and after some dictations, settled and
// once its network helper has ended (a warm window of 2 s here, 70 s in
// use); beside it the helper's own while it was up.
void BM_DaemonMemory(benchmark::State& state) {
  World w("warm=2000");
  if (!w.ready) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  for (int i = 0; i < state.range(0); ++i) {
    if (w.dictate(testing::speechLikePcm(static_cast<size_t>(5 + i) * 16000)) < 0) {
      state.SkipWithError(("dictation " + std::to_string(i + 1) + " typed nothing").c_str());
      return;
    }
  }
  std::this_thread::sleep_for(500ms);
  std::vector<int> helpers = testing::childrenNamed(w.daemon->pid(), "voxlet-net");
  double helperPss = helpers.empty() ? 0 : memoryOf(helpers[0])["Pss"];
  if (!eventually([&] { return testing::childrenNamed(w.daemon->pid(), "voxlet-net").empty(); }, 20000ms)) {
    state.SkipWithError("the network helper did not end");
    return;
  }
  std::this_thread::sleep_for(200ms);
  for (auto _ : state) {
    auto kib = memoryOf(w.daemon->pid());
    for (const char* name : {"Rss", "Pss", "Pss_Anon", "Anonymous"}) state.counters[std::string(name) + "_kib"] = kib[name];
    state.counters["Private_kib"] = kib["Private_Clean"] + kib["Private_Dirty"];
    state.counters["helper_Pss_kib"] = helperPss;
  }
  state.SetLabel(std::to_string(state.range(0)) + " dictations");
}
BENCHMARK(BM_DaemonMemory)->Arg(0)->Arg(4)->Iterations(1);

// The daemon's memory while it keeps a two-minute dictation for a retry (the
// cloud failed it), beside its memory idle with nothing kept, in the same
// run; both settled and once the network helper has ended.
void BM_DaemonMemoryKeptClip(benchmark::State& state) {
  World w("warm=2000");
  auto settled = [&] {
    std::this_thread::sleep_for(500ms);
    bool ended = eventually([&] { return testing::childrenNamed(w.daemon->pid(), "voxlet-net").empty(); }, 20000ms);
    std::this_thread::sleep_for(200ms);
    return ended;
  };
  if (!settled()) {
    state.SkipWithError("the network helper did not end");
    return;
  }
  auto idle = memoryOf(w.daemon->pid());

  w.bin.script("notify-send", "printf '%s\\n' \"$*\" >> \"$VOXLET_STANDIN_LOG/notes\"");
  w.cloud.answer("audio/transcriptions", testing::Reply::error(500));
  w.bin.put("pw-record.pcm", testing::speechLikePcm(120 * 16000));
  w.command("toggle");
  eventually([&] { return !w.bin.log("pw-record").empty(); });
  std::this_thread::sleep_for(500ms);  // the whole clip, written in one go
  w.command("toggle");
  eventually([&] { return w.command("status") == "idle\n"; }, 20000ms);
  bool kept = eventually([&] { return w.bin.log("notes").find("Dictation kept") != std::string::npos; }, 20000ms);
  if (!settled() || !kept) {
    state.SkipWithError("no kept clip");
    return;
  }
  for (auto _ : state) {
    auto kept = memoryOf(w.daemon->pid());
    for (const char* name : {"Pss", "Anonymous"}) {
      state.counters[std::string("idle_") + name + "_kib"] = idle[name];
      state.counters[std::string("kept_") + name + "_kib"] = kept[name];
    }
    state.counters["kept_over_idle_Pss"] = kept["Pss"] / idle["Pss"];
  }
}
BENCHMARK(BM_DaemonMemoryKeptClip)->Iterations(1);

// The floor of one dictation's critical path, each piece started bare: the
// sum and each piece, by name.
struct FloorRun {
  double ms = 0;
  std::map<std::string, double> pieces;
  bool ok = true;
};

// Kills a recorder started as the daemon starts it, once it is writing.
double recorderKill() {
  std::vector<std::string> args = {"stdbuf", "-o0", "pw-record", "--raw", "--format", "s16", "--rate",
                                   "16000", "--channels", "1", "--latency", "20ms", "-"};
  auto started = Child::start(Context::background(), ProcessSpec(args), Child::Pipes{false, true});
  if (!started.ok()) return -1;
  Child& rec = *started.value;
  char buf[65536];
  if (::read(rec.stdoutFd(), buf, sizeof buf) <= 0) return -1;
  std::this_thread::sleep_for(100ms);
  int64_t t0 = monotonicNs();
  rec.kill();
  rec.wait();
  while (::read(rec.stdoutFd(), buf, sizeof buf) > 0) {
  }
  return msBetween(t0, monotonicNs());
}

// One POST of `bytes` to the fake cloud on a connection opened beforehand,
// as the daemon's is by its warm-up.
double loopbackPost(int port, size_t bytes) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  const std::string boundary = "b0123456789abcdef0123456789abcdef";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech.flac\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n";
  body.append(bytes, 'x');
  body += "\r\n--" + boundary + "--\r\n";
  std::string request = "POST /openai/v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Authorization: Bearer gsk_bench_key\r\nContent-Type: multipart/form-data; boundary=" +
                        boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  int64_t t0 = monotonicNs();
  if (writeAll(fd.get(), request.data(), request.size())) return -1;
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) return -1;
    reply.append(buf, static_cast<size_t>(n));
    size_t head = reply.find("\r\n\r\n");
    if (head == std::string::npos) continue;
    size_t at = reply.find("Content-Length: ");
    if (at == std::string::npos || at > head) return -1;
    if (reply.size() >= head + 4 + std::stoul(reply.substr(at + 16))) break;
  }
  return msBetween(t0, monotonicNs());
}

FloorRun floorOf(World& w, const std::string& clip) {
  FloorRun f;
  auto add = [&](const char* name, double ms) {
    if (ms < 0) f.ok = false;
    f.ms += ms;
    f.pieces[name] = ms;
  };
  // The command that stops the recording.
  Bare client = runBare({VOXLET_FLOOR_CLIENT, w.socketPath(), "status"});
  add("client", client.ok ? msBetween(client.started, client.ended) : -1);
  add("kill", recorderKill());
  std::string_view trimmed = trimEdges(clip);
  size_t upload = trimmed.size() + 44;
  if (trimmed.size() >= 4 * kBytesPerSecond) {
    Bare flac = runBare({"flac", "-s", "-1", "--no-padding", "--no-seektable", "--force-raw-format",
                         "--endian=little", "--sign=signed", "--channels=1", "--bps=16", "--sample-rate=16000", "-c",
                         "-"},
                        trimmed);
    add("flac", flac.ok ? msBetween(flac.started, flac.ended) : -1);
    upload = flac.output.size();
  }
  add("post", loopbackPost(w.cloud.port(), upload));
  Bare focus = runBare({"hyprctl", "activewindow", "-j"});
  add("focus", focus.ok ? msBetween(focus.started, focus.ended) : -1);
  Bare typing = runBare({"wtype", "-"}, "Thanks for the update.");
  int64_t typed = w.stamp("wtype", typing.started);
  add("typing", typing.ok && typed ? msBetween(typing.started, typed) : -1);
  return f;
}

// From the second toggle to the first chunk reaching the typing program,
// timed by the stand-in's own stamp, after one dictation to warm up.
void BM_SecondToggleToFirstChunk(benchmark::State& state) {
  World w;
  const std::string clip = testing::speechLikePcm(static_cast<size_t>(state.range(0)) * 16);
  if (w.dictate(clip) < 0) {
    state.SkipWithError("nothing typed");
    return;
  }
  std::vector<double> ours, floors, ratios;
  std::map<std::string, std::vector<double>> pieces;
  for (auto _ : state) {
    double ms = w.dictate(clip);
    FloorRun f = floorOf(w, clip);
    if (ms < 0 || !f.ok) {
      state.SkipWithError(ms < 0 ? "nothing typed" : "a floor piece failed");
      return;
    }
    ours.push_back(ms);
    floors.push_back(f.ms);
    ratios.push_back(ms / f.ms);
    for (const auto& [name, piece] : f.pieces) pieces[name].push_back(piece);
  }
  for (const auto& [name, values] : pieces) state.counters["floor_" + name + "_ms"] = median(values);
  state.counters["voxlet_ms"] = median(ours);
  state.counters["floor_ms"] = median(floors);
  state.counters["ratio"] = median(ratios);
  state.SetLabel(std::to_string(state.range(0)) + " ms clip");
}
BENCHMARK(BM_SecondToggleToFirstChunk)->Arg(5000)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(15)
    ->UseRealTime();

// What the first dictation after start costs beyond the next one: each round
// starts a daemon and times two dictations of the same 1 s clip.
void BM_FirstDictationOverSecond(benchmark::State& state) {
  const std::string clip = testing::speechLikePcm(1000 * 16);
  std::vector<double> firsts, seconds, extras;
  for (auto _ : state) {
    World w;
    if (!w.ready) {
      state.SkipWithError("the daemon did not start");
      return;
    }
    double first = w.dictate(clip);
    double second = w.dictate(clip);
    if (first < 0 || second < 0) {
      state.SkipWithError("nothing typed");
      return;
    }
    firsts.push_back(first);
    seconds.push_back(second);
    extras.push_back(first - second);
  }
  state.counters["first_ms"] = median(firsts);
  state.counters["second_ms"] = median(seconds);
  state.counters["extra_ms"] = median(extras);
}
BENCHMARK(BM_FirstDictationOverSecond)->Unit(benchmark::kMillisecond)->Iterations(21)->UseRealTime();

}  // namespace
}  // namespace voxlet
