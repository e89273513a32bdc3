// Test worlds: a temporary HOME with its XDG directories, and stand-in
// programs first on PATH that log what they were asked to do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace voxlet::testing {

// The source tree, for fixtures and stand-in scripts.
std::string sourceDir();

// A fresh temporary HOME for one test: sets HOME, XDG_CONFIG_HOME
// (HOME/.config) and XDG_RUNTIME_DIR (HOME/run, mode 0700), and restores
// the previous values and removes the tree when destroyed.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  // Writes a file below the root, making directories as needed.
  void write(const std::string& rel, const std::string& content, int mode = 0644) const;
  // The file's content, or "" when missing.
  std::string read(const std::string& rel) const;
  bool exists(const std::string& rel) const;
  // The settings directory (XDG_CONFIG_HOME/voxlet).
  std::string settings() const { return path(".config/voxlet"); }
  // Writes a setting file (HOME/.config/voxlet/key).
  void setSetting(const std::string& key, const std::string& value) const;

 private:
  std::string root_;
  std::vector<std::pair<std::string, std::string>> saved_;  // name, old value ("\x01" = unset)
};

// One call of a stand-in, as its log records it.
struct StandinCall {
  std::vector<std::string> argv;  // argv[0] is the bare program name
  std::string input;              // the exact bytes read from standard input
};

// Parses a log of records "JSON array of arguments\nBYTE COUNT\nBYTES\n" (the
// format of the hyprctl, wtype, ydotool and wl-copy stand-ins). A malformed
// log yields the calls before the fault and `ok` false.
std::vector<StandinCall> parseStandinLog(const std::string& log, bool* ok = nullptr);

// A bin directory in the temporary HOME, put first on PATH. Stand-ins log to
// HOME/log/NAME (one record per call, written by the scripts themselves).
class StandIns {
 public:
  explicit StandIns(const TempHome& home);
  ~StandIns();

  const std::string& bin() const { return bin_; }
  const std::string& logDir() const { return log_; }

  // Installs testing/standins/NAME as NAME.
  void install(const std::string& name) const;
  // Writes an executable shell script NAME with `body` (a #!/bin/sh line is
  // added).
  void script(const std::string& name, const std::string& body) const;
  // Makes PATH hold only the bin directory, with links to the given real
  // programs from the system, so that anything else is "missing".
  void isolate(const std::vector<std::string>& realPrograms) const;
  // The log file of a stand-in ("" when it never ran).
  std::string log(const std::string& name) const;
  // The calls recorded in a log of that record format.
  std::vector<StandinCall> calls(const std::string& name) const { return parseStandinLog(log(name)); }
  // Writes a switch or fixture file in the log directory.
  void put(const std::string& name, const std::string& content) const;

 private:
  std::string bin_;
  std::string log_;
  std::string oldPath_;
};

// Polls `cond` every few milliseconds until it holds or `limit` passes;
// returns its last value.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// A process's name, state letter ('Z' for a zombie) and parent, from
// /proc/PID/stat; none once it is gone.
struct ProcStat {
  std::string name;
  char state = 0;
  int ppid = 0;
};
std::optional<ProcStat> procStat(int pid);

// The live children of `parent` whose process name is `name`.
std::vector<int> childrenNamed(int parent, const std::string& name);

// True when a file whose name contains `part` is mapped into `pid`.
bool mapsFile(int pid, const std::string& part);

// PCM fixtures (16-bit little-endian mono, 16 kHz).
std::string silencePcm(size_t samples);
// A sine tone of `amplitude` lasting `samples`.
std::string tonePcm(size_t samples, int amplitude, double hz = 440.0);
// Speech-like sound: a tone whose pitch and loudness wander, with a little
// noise, so that FLAC has something real to compress. Deterministic.
std::string speechLikePcm(size_t samples);
// Writes one sample at byte offset `at`.
void putSample(std::string& pcm, size_t at, int16_t v);

}  // namespace voxlet::testing
