// The history journal as the Studio's history view meets it: a filing (seal,
// atomic save, pruning) followed by a listing of a full journal of 100
// entries (read, decrypt, decode each).
#include <benchmark/benchmark.h>

#include <string>

#include "store/journal.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

constexpr const char* kText =
    "Please move the stand-up to Thursday at ten and tell the team the release notes are in the shared folder.";

void fillJournal() {
  for (size_t i = 0; i < kJournalKeep; ++i) remember(kText, "Browser", 6, "Groq", 480);
}

void BM_RememberThenList(benchmark::State& state) {
  testing::TempHome home;
  home.setSetting("history", "on");
  fillJournal();
  for (auto _ : state) {
    if (Error e = remember(kText, "Browser", 6, "Groq", 480)) state.SkipWithError(e.message().c_str());
    auto listed = journal(true);
    if (!listed.ok() || listed.value.size() != kJournalKeep) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed.value.data());
  }
}
BENCHMARK(BM_RememberThenList)->Unit(benchmark::kMillisecond);

void BM_Remember(benchmark::State& state) {
  testing::TempHome home;
  home.setSetting("history", "on");
  fillJournal();
  for (auto _ : state) {
    if (Error e = remember(kText, "Browser", 6, "Groq", 480)) state.SkipWithError(e.message().c_str());
  }
}
BENCHMARK(BM_Remember)->Unit(benchmark::kMicrosecond);

void BM_ListHundred(benchmark::State& state) {
  testing::TempHome home;
  home.setSetting("history", "on");
  fillJournal();
  for (auto _ : state) {
    auto listed = journal(true);
    if (!listed.ok() || listed.value.size() != kJournalKeep) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed.value.data());
  }
}
BENCHMARK(BM_ListHundred)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace voxlet
