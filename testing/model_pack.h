// A fake local model pack in a test's HOME: the layout the system looks for
// (HOME/.local/share/voxlet/offline with venv/bin/python and tiny.en.bin),
// where venv/bin/python is the real /usr/bin/python3 of a minimal virtual
// environment whose site-packages hold small stub modules `pywhispercpp`,
// `sherpa_onnx` and `numpy`. The embedded recogniser programs run for real
// against them.
//
// The stubs answer deterministically from the audio they get and append a
// record of every run (the interpreter's exact argv and environment as
// exec'd, the options the program passed, what audio arrived) to a file in
// the pack. Because the child's environment is replaced, the switches that
// make a stub misbehave are files in the pack, written through this class.
//
// Not thread-safe; build and steer it from the test's thread. The pack lives
// inside the TempHome and goes with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "testing/harness.h"

namespace voxlet::testing {

// What a stub does when it is asked to work (pywhispercpp: transcribe;
// sherpa_onnx: get_result, once per frame).
enum class PackFault {
  kNone,
  kExit1,    // prints "  half   said " on standard output, then exits with status 1
  kGarbage,  // writes FakeModelPack::kGarbage to standard output and exits 0
  kHang,     // prints "partial words" (flushed), then sleeps for ten minutes
  kStall,    // sleeps for ten minutes without a word
  kCrash,    // kills itself with SIGSEGV, as a native crash would
};

// The two stub modules that take faults and scripted answers.
enum class PackModule { kWhisper, kSherpa };

// One line of the pack's record.
struct PackRecord {
  std::string module;  // "pywhispercpp" or "sherpa_onnx"
  // pywhispercpp: "transcribe" (one per run). sherpa_onnx: "load"
  // (from_transducer), "accept" (each accept_waveform), "finish"
  // (input_finished).
  std::string event;
  int64_t pid = 0;
  std::vector<std::string> argv;  // whole argv as exec'd ("transcribe", "load")
  std::vector<std::string> env;   // whole environment as exec'd ("transcribe", "load")
  Json options;                   // arguments of Model(...) / from_transducer(...) in effect
  int64_t samples = 0;            // samples handed over ("transcribe", "accept")
  bool loud = false;              // any sample of magnitude 32 or more among them
  uint64_t digest = 0;            // sampleDigest() of them ("transcribe")
  int64_t sampleRate = 0;         // "accept"
};

class FakeModelPack {
 public:
  // Bytes the kGarbage fault writes: control characters, invalid UTF-8, a
  // format character and some words.
  static const std::string kGarbage;

  // Builds the pack under home's HOME. Throws std::runtime_error when the
  // system python3 cannot be asked for its version.
  explicit FakeModelPack(const TempHome& home);
  FakeModelPack(const FakeModelPack&) = delete;
  FakeModelPack& operator=(const FakeModelPack&) = delete;

  const std::string& dir() const { return dir_; }
  std::string python() const { return dir_ + "/venv/bin/python"; }
  std::string whisperModel() const { return dir_ + "/tiny.en.bin"; }
  std::string captionModel() const { return dir_ + "/model"; }
  // The venv's site-packages (python3.N from the system interpreter).
  const std::string& sitePackages() const { return site_; }

  // Makes `module` misbehave from its (after+1)-th unit of work in each
  // process; kNone clears the switch.
  void setFault(PackModule module, PackFault fault, int after = 0) const;
  // Scripted answers instead of the default ones. pywhispercpp: each element
  // is one segment's text, as transcribe returns it. sherpa_onnx: the
  // elements joined with single spaces are get_result's text.
  void say(PackModule module, const std::vector<std::string>& texts) const;

  // Makes the pywhispercpp stub take the recent constructor, which accepts a
  // `context_params` mapping; by default it has the older one without it.
  void useContextParams() const;

  // Layout faults: venv/bin/python missing; venv/bin/python a regular file
  // that cannot be executed; tiny.en.bin missing.
  void removeInterpreter() const;
  void makeInterpreterUnrunnable() const;
  void removeWhisperModel() const;

  // Every record so far, in order (empty before the first run).
  std::vector<PackRecord> records() const;
  // Records of one module and event.
  std::vector<PackRecord> records(std::string_view module, std::string_view event) const;
  void clearRecords() const;

  // What the pywhispercpp stub answers, by default, for `pcm` on standard
  // input of the fallback program (segments joined, white space trimmed):
  // "Heard N samples with speech." or "Heard N samples in silence.".
  static std::string transcriptFor(std::string_view pcm);
  // get_result's default text (before the caller strips or lower-cases it)
  // after `samples` decoded samples, `loud` when any was loud.
  static std::string captionFor(int64_t samples, bool loud);
  // FNV-1a (64 bit) of the PCM bytes; the stubs compute it from the samples
  // they receive, so equal digests mean the very same audio arrived.
  static uint64_t sampleDigest(std::string_view pcm);

 private:
  std::string fake(const std::string& name) const { return dir_ + "/fake/" + name; }
  static const char* moduleName(PackModule module);

  std::string dir_;
  std::string site_;
};

}  // namespace voxlet::testing
