// browser_pack: a temporary HOME holding the fake local model pack, for the
// browser tests (which run in Node and cannot link the harness). It prints
// the HOME directory and a newline, then obeys one command a line on
// standard input, answering each with one line:
//   say MODULE TEXT|TEXT...    scripted answers ("whisper" or "sherpa"), "ok"
//   fault MODULE NAME [AFTER]  NAME: none, exit1, garbage, hang, crash; "ok"
//   records MODULE EVENT       JSON array of {"pid", "samples"} of the records
// When standard input closes, the HOME and the pack are removed.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/harness.h"
#include "testing/model_pack.h"

using namespace voxlet;
using namespace voxlet::testing;

namespace {

bool moduleOf(const std::string& name, PackModule* module) {
  if (name == "whisper") *module = PackModule::kWhisper;
  else if (name == "sherpa") *module = PackModule::kSherpa;
  else return false;
  return true;
}

bool faultOf(const std::string& name, PackFault* fault) {
  if (name == "none") *fault = PackFault::kNone;
  else if (name == "exit1") *fault = PackFault::kExit1;
  else if (name == "garbage") *fault = PackFault::kGarbage;
  else if (name == "hang") *fault = PackFault::kHang;
  else if (name == "crash") *fault = PackFault::kCrash;
  else return false;
  return true;
}

std::vector<std::string> splitBars(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string piece;
  while (std::getline(in, piece, '|')) out.push_back(piece);
  return out;
}

std::string obey(const FakeModelPack& pack, const std::string& line) {
  std::istringstream in(line);
  std::string verb, name;
  in >> verb >> name;
  PackModule module;
  if (!moduleOf(name, &module)) return "error: module";
  if (verb == "say") {
    std::string rest;
    std::getline(in >> std::ws, rest);
    pack.say(module, splitBars(rest));
    return "ok";
  }
  if (verb == "fault") {
    std::string kind;
    int after = 0;
    in >> kind >> after;
    PackFault fault;
    if (!faultOf(kind, &fault)) return "error: fault";
    pack.setFault(module, fault, after);
    return "ok";
  }
  if (verb == "records") {
    std::string event;
    in >> event;
    Json out = Json::array();
    for (const auto& r : pack.records(name == "whisper" ? "pywhispercpp" : "sherpa_onnx", event)) {
      out.push_back(Json{{"pid", r.pid}, {"samples", r.samples}});
    }
    return out.dump();
  }
  return "error: verb";
}

}  // namespace

int main() {
  TempHome home;
  FakeModelPack pack(home);
  std::printf("%s\n", home.root().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::printf("%s\n", obey(pack, line).c_str());
    std::fflush(stdout);
  }
  return 0;
}
