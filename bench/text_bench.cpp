// Costs of local text shaping: the vocabulary with large and ordinary
// dictionaries, the formatting paths that the policy answers without a chat
// request, and the edit guard. Settings live in a temporary home, so every
// figure includes reading the setting files, as a dictation does.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "cloud/cloud.h"
#include "testing/fake_cloud.h"
#include "testing/harness.h"
#include "text/editing.h"
#include "text/layout.h"
#include "text/vocabulary.h"

namespace voxlet {
namespace {

using testing::TempHome;

const char* kWords[] = {"the",     "build",   "server",  "kernel", "panic",  "we",      "should", "move",
                        "meeting", "friday",  "please",  "check",  "deploy", "release", "notes",  "git",
                        "hub",     "type",    "script",  "docker", "port",   "and",     "then",   "it",
                        "works",   "pipeline", "review", "update", "branch", "merge",   "tests",  "today"};

// A transcript of about `bytes` bytes of ordinary words.
std::string transcript(size_t bytes) {
  std::string out;
  unsigned seed = 7;
  while (out.size() < bytes) {
    seed = seed * 1103515245u + 12345u;
    if (!out.empty()) out += ' ';
    out += kWords[(seed >> 16) % (sizeof kWords / sizeof kWords[0])];
  }
  return out + ".";
}

// `n` rules: made-up phrases that never occur, plus a few that do.
std::string rules(int n) {
  std::string out = "# personal words\n";
  const char* hits[] = {"kernel panic=kernel panic", "docker=Docker", "friday=Friday", "git hub=GitHub",
                        "pipe line=pipeline"};
  for (int i = 0; i < n; ++i) {
    if (i % 200 < 5) {
      out += hits[i % 200];
    } else {
      out += "term" + std::to_string(i) + " word=Term" + std::to_string(i) + "Word";
    }
    out += '\n';
  }
  return out;
}

constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];

std::string capitalized(std::string w) {
  w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

// `n` two-word rules made of the transcript's own words ("the build=The-Build"),
// so most of them occur in it.
std::string pairRules(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string a = kWords[static_cast<size_t>(i) / kWordCount % kWordCount], b = kWords[static_cast<size_t>(i) % kWordCount];
    out += a + " " + b + "=" + capitalized(a) + "-" + capitalized(b) + "\n";
  }
  return out;
}

// `n` rules that only change letter case, each of a word of the transcript in
// one of its spellings, so every one of them occurs.
std::string casingRules(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string w = kWords[static_cast<size_t>(i) % kWordCount];
    unsigned pattern = static_cast<unsigned>(i) / kWordCount + 1;
    for (size_t k = 0; k < w.size(); ++k)
      if (pattern >> (k % 5) & 1) w[k] = static_cast<char>(w[k] - 'a' + 'A');
    out += w + "\n";
  }
  return out;
}

enum class Dictionary { Rare, Pairs, Casing };

struct World {
  TempHome home;
  explicit World(int ruleCount, Dictionary kind = Dictionary::Rare) {
    home.write(".config/voxlet/words.txt", kind == Dictionary::Pairs    ? pairRules(ruleCount)
                                           : kind == Dictionary::Casing ? casingRules(ruleCount)
                                                                        : rules(ruleCount));
  }
};

// Arguments: rule count, text bytes, dictionary kind.
void BM_Vocabulary(benchmark::State& state) {
  auto kind = static_cast<Dictionary>(state.range(2));
  World world(static_cast<int>(state.range(0)), kind);
  std::string text = transcript(static_cast<size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(vocabulary(text));
  const char* names[] = {"rules that rarely occur", "two-word rules that occur", "casing rules that all occur"};
  state.SetLabel(std::to_string(state.range(0)) + " " + names[state.range(2)] + ", " + std::to_string(text.size()) +
                 " bytes");
}
BENCHMARK(BM_Vocabulary)
    ->Args({1000, 2048, 0})->Args({1000, 2048, 1})->Args({1000, 2048, 2})
    ->Args({50, 200, 0})->Args({50, 2048, 0})->Args({0, 200, 0})
    ->Unit(benchmark::kMicrosecond);

// What the vocabulary would cost if every rule's pattern were built for every
// call: the reason for the literal pre-check.
void BM_BuildEveryRulePattern(benchmark::State& state) {
  std::vector<std::string> phrases;
  for (int i = 0; i < state.range(0); ++i) phrases.push_back("term" + std::to_string(i) + " word");
  RE2::Options opts;
  opts.set_case_sensitive(false);
  for (auto _ : state) {
    for (const auto& p : phrases) {
      RE2 re(RE2::QuoteMeta(p), opts);
      benchmark::DoNotOptimize(re.ok());
    }
  }
}
BENCHMARK(BM_BuildEveryRulePattern)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A dictation's whole local shaping on paths without a chat request, with an
// ordinary dictionary of 50 rules and a few macros.
void BM_FormatLocal(benchmark::State& state) {
  World world(50);
  world.home.setSetting("snippets.txt", "sig=Kind regards\naddr=1 Main Street\n");
  // A path that did call chat would reach this fake, never the real service.
  testing::FakeCloud cloud;
  Groq g = newGroq("gsk_bench", std::chrono::milliseconds(15000));
  Ctx ctx = Context::background();
  struct Path {
    const char* name;
    const char* app;
    const char* text;
  } paths[] = {
      {"quick request", "Prompt", "please check the build on git hub and deploy the release today."},
      {"short plain text", "firefox", "thanks git hub friday."},
      {"clean plain sentence", "firefox",
       "We merged the branch into the pipeline and the kernel panic is gone since Friday."},
      {"macro", "firefox", "Sig."},
      {"terminal", "kitty", "git status and then git diff"},
  };
  const Path& p = paths[state.range(0)];
  for (auto _ : state) {
    Shaped s = format(g, ctx, p.text, p.app);
    if (!s.ok) state.SkipWithError("a chat edit was attempted");
    benchmark::DoNotOptimize(s);
  }
  if (!cloud.requests().empty()) state.SkipWithError("a chat request was sent");
  state.SetLabel(p.name);
}
BENCHMARK(BM_FormatLocal)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

// The local recogniser's path for a document delivery.
void BM_LocalFormatDocument(benchmark::State& state) {
  World world(50);
  std::string text = "first, check the build on git hub. second, deploy the release. finally, write notes.";
  for (auto _ : state) benchmark::DoNotOptimize(localFormat(text, true, ""));
}
BENCHMARK(BM_LocalFormatDocument)->Unit(benchmark::kMicrosecond);

void BM_Acceptable(benchmark::State& state) {
  std::string before =
      "um so send 5, no wait, 6 files to bob@example.com and don't touch config.yaml before friday";
  std::string after = "Send 6 files to bob@example.com and don't touch config.yaml before Friday.";
  for (auto _ : state) benchmark::DoNotOptimize(acceptable(before, after));
}
BENCHMARK(BM_Acceptable)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace voxlet
