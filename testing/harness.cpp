#include "testing/harness.h"

#include "base/json.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace voxlet::testing {

namespace fs = std::filesystem;

std::string sourceDir() { return VOXLET_SOURCE_DIR; }

namespace {

// Marks a variable that did not exist, so that one set to the empty string is restored as empty
// rather than removed.
const char* kUnset = "\x01";

// The old value is copied before setenv runs, because setenv may invalidate the pointer that
// getenv returned.
void setEnv(std::vector<std::pair<std::string, std::string>>& saved, const std::string& name,
            const std::string& value) {
  const char* old = std::getenv(name.c_str());
  saved.emplace_back(name, old ? old : kUnset);
  ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace

TempHome::TempHome() {
  std::string tmpl = (fs::temp_directory_path() / "voxlet-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer; tmpl then
  // holds the real path.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs::create_directories(path(".config"));
  fs::create_directories(path("run"));
  ::chmod(path("run").c_str(), 0700);
  setEnv(saved_, "HOME", root_);
  setEnv(saved_, "XDG_CONFIG_HOME", path(".config"));
  setEnv(saved_, "XDG_RUNTIME_DIR", path("run"));
}

TempHome::~TempHome() {
  // Undone last to first, so that a name saved twice would end with its oldest value.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second == kUnset)
      ::unsetenv(it->first.c_str());
    else
      ::setenv(it->first.c_str(), it->second.c_str(), 1);
  }
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TempHome::write(const std::string& rel, const std::string& content, int mode) const {
  fs::path p = path(rel);
  fs::create_directories(p.parent_path());
  {
    // The inner scope closes the stream, so the content is on file before the mode changes.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

std::string TempHome::read(const std::string& rel) const {
  std::ifstream in(path(rel), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempHome::exists(const std::string& rel) const { return fs::exists(path(rel)); }

void TempHome::setSetting(const std::string& key, const std::string& value) const {
  write(".config/voxlet/" + key, value, 0600);
}

StandIns::StandIns(const TempHome& home) : bin_(home.path("bin")), log_(home.path("log")) {
  fs::create_directories(bin_);
  fs::create_directories(log_);
  const char* old = std::getenv("PATH");
  oldPath_ = old ? old : "/usr/bin:/bin";
  ::setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
  ::setenv("VOXLET_STANDIN_LOG", log_.c_str(), 1);
}

StandIns::~StandIns() {
  ::setenv("PATH", oldPath_.c_str(), 1);
  ::unsetenv("VOXLET_STANDIN_LOG");
}

void StandIns::install(const std::string& name) const {
  fs::path to = fs::path(bin_) / name;
  // Overwriting lets a test install a name again, or over an earlier script of that name.
  fs::copy_file(fs::path(sourceDir()) / "testing" / "standins" / name, to,
                fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
}

void StandIns::script(const std::string& name, const std::string& body) const {
  fs::path to = fs::path(bin_) / name;
  {
    // Closed by the end of the scope, since Linux refuses to execute a file that is still open for
    // writing.
    std::ofstream out(to, std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(to.c_str(), 0755);
}

void StandIns::isolate(const std::vector<std::string>& realPrograms) const {
  for (const auto& name : realPrograms) {
    // The first directory that has the program wins; a program found in none gets no link and no
    // error.
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
      fs::path real = fs::path(dir) / name;
      if (fs::exists(real)) {
        std::error_code ec;
        fs::create_symlink(real, fs::path(bin_) / name, ec);
        break;
      }
    }
  }
  ::setenv("PATH", bin_.c_str(), 1);
}

std::string StandIns::log(const std::string& name) const {
  std::ifstream in(fs::path(log_) / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void StandIns::put(const std::string& name, const std::string& content) const {
  // The temporary file sits in the same directory, so the rename stays on one file system and
  // replaces the target in one step.
  std::string tmp = (fs::path(log_) / ("." + name + ".tmp")).string();
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  fs::rename(tmp, fs::path(log_) / name);  // a stand-in never sees half a file
}

// For `["wtype","hi"]\n3\nabc\n`, argsEnd is 14 and countEnd is 16, the input is the 3 bytes from
// 17, and pos moves to 21, the end. Going by the byte count lets the input itself hold newlines.
std::vector<StandinCall> parseStandinLog(const std::string& log, bool* ok) {
  std::vector<StandinCall> calls;
  if (ok) *ok = true;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t argsEnd = log.find('\n', pos);
    // Without a first newline countEnd is npos as well, so the one test below covers both cuts.
    size_t countEnd = argsEnd == std::string::npos ? argsEnd : log.find('\n', argsEnd + 1);
    auto args = argsEnd == std::string::npos ? Result<Json>{Json(), Error::make("cut")}
                                             : parseJson(log.substr(pos, argsEnd - pos));
    if (countEnd == std::string::npos || !args.ok() || !args.value.is_array()) {
      if (ok) *ok = false;
      break;
    }
    StandinCall call;
    for (const auto& a : args.value) call.argv.push_back(a.is_string() ? a.get<std::string>() : a.dump());
    size_t size = std::strtoul(log.substr(argsEnd + 1, countEnd - argsEnd - 1).c_str(), nullptr, 10);
    // A count that reaches past the end means the record was cut short, so it is dropped whole.
    if (countEnd + 1 + size > log.size()) {
      if (ok) *ok = false;
      break;
    }
    call.input = log.substr(countEnd + 1, size);
    calls.push_back(std::move(call));
    pos = countEnd + 1 + size + 1;
  }
  return calls;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    // One last check, so that a condition which came true around the deadline still counts.
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<ProcStat> procStat(int pid) {
  // Through getline, which turns a read error (the process going while it
  // is read) into an empty line rather than an exception.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // pid (name) state ppid ...; the name may hold spaces and parentheses.
  size_t open = stat.find('('), close = stat.rfind(')');
  // A process that is gone leaves an empty line, which ends here.
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  ProcStat s;
  if (!(rest >> s.state >> s.ppid)) return std::nullopt;
  s.name = stat.substr(open + 1, close - open - 1);
  return s;
}

std::vector<int> childrenNamed(int parent, const std::string& name) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::optional<ProcStat> s = procStat(std::stoi(pid));
    // The kernel cuts this name to 15 characters, so a longer `name` never matches.
    if (s && s->ppid == parent && s->state != 'Z' && s->name == name) found.push_back(std::stoi(pid));
  }
  return found;
}

bool mapsFile(int pid, const std::string& part) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

std::string silencePcm(size_t samples) { return std::string(samples * 2, '\0'); }

std::string tonePcm(size_t samples, int amplitude, double hz) {
  std::string out(samples * 2, '\0');
  for (size_t i = 0; i < samples; ++i) {
    // At 4000 Hz and amplitude 1000, sample 1 is a quarter turn in: 1000, or 0x03E8, stored as E8
    // 03. The amplitude must stay within 32767 to fit.
    auto v = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000.0)));
    out[2 * i] = static_cast<char>(v & 0xFF);
    out[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  return out;
}

// Does not grow the string: bytes `at` and `at` + 1 must already exist.
void putSample(std::string& pcm, size_t at, int16_t v) {
  pcm[at] = static_cast<char>(v & 0xFF);
  pcm[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

std::string speechLikePcm(size_t samples) {
  std::string pcm(samples * 2, '\0');
  uint32_t noise = 12345;
  double phase = 0;
  for (size_t i = 0; i < samples; ++i) {
    double t = static_cast<double>(i) / 16000.0;
    double hz = 180 + 60 * std::sin(2 * M_PI * 3 * t);
    // The phase is summed step by step because the pitch moves between 120 and 240 Hz; this keeps
    // the wave free of jumps.
    phase += 2 * M_PI * hz / 16000.0;
    double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
    // Unsigned wraparound from a fixed seed gives the same noise on each run; its top byte becomes
    // -128 to 127.
    noise = noise * 1664525u + 1013904223u;
    // The peak stays below 6000 * 1.3 + 128 = 7928, well inside 16 bits.
    double v = 6000 * envelope * (std::sin(phase) + 0.3 * std::sin(3 * phase)) +
               static_cast<double>(static_cast<int>(noise >> 24) - 128);
    putSample(pcm, 2 * i, static_cast<int16_t>(v));
  }
  return pcm;
}

}  // namespace voxlet::testing
