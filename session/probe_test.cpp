#include "session/probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "testing/harness.h"

extern const char kProbeProgram[];
extern const std::size_t kProbeProgram_size;

namespace voxlet {
namespace {

using testing::StandIns;
using testing::TempHome;

constexpr int64_t kPid = 4242;
// Read during static initialisation, before a test can change it. The atomic behind it is
// constant-initialised, so the order in which the source files are initialised does not matter.
const std::chrono::milliseconds kDefaultDeadline = probeDeadline();

// --- Accessibility trees for the python stand-in ---------------------------

Json node(const std::string& role, std::vector<std::string> states = {}) {
  // The "states" member is left out altogether when there are none.
  Json n = {{"role", role}};
  if (!states.empty()) n["states"] = states;
  return n;
}

// The default states are the two a field needs to give an answer. No caret is set here; the tests
// that leave it so expect it at the end of the text.
Json field(const std::string& text, std::vector<std::string> states = {"focused", "editable"}) {
  Json n = node("entry", std::move(states));
  n["text"] = text;
  return n;
}

// Children may be null values, which stand for nodes that cannot be had. Both arguments are taken
// by value and moved from, so a caller can use the same node again.
Json withChildren(Json n, std::vector<Json> children) {
  n["children"] = Json::array();
  for (auto& c : children) n["children"].push_back(std::move(c));
  return n;
}

Json app(int64_t pid, std::vector<Json> children) {
  Json a = withChildren(node("application"), std::move(children));
  a["pid"] = pid;
  return a;
}

Json fillers(size_t n) {
  std::vector<Json> v(n, node("label"));
  Json arr = Json::array();
  for (auto& x : v) arr.push_back(x);
  return arr;
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The default class is no terminal, so inspect goes on to run the probe unless the pid stops it.
Window windowOf(int64_t pid, const std::string& cls = "org.gnome.TextEditor") {
  Window w;
  w.address = "0x55d0c0ffee";
  w.windowClass = cls;
  w.pid = pid;
  w.route = "App";
  return w;
}

// The order of the members matters: `bin` is built from `home` and so has to be declared after it,
// and is destroyed before it. The deadline is global to the process; restoring it in the
// destructor also covers a test that an ASSERT leaves early.
struct ProbeWorld {
  TempHome home;
  StandIns bin{home};
  Ctx ctx = Context::background();

  ProbeWorld() {
    bin.install("python");
    home.setSetting("verify", "on");
    // Room for a busy machine; the deadline itself has a test of its own.
    setProbeDeadline(std::chrono::seconds(10));
  }
  ~ProbeWorld() { setProbeDeadline(kDefaultDeadline); }

  // Each call writes the whole tree anew, so a test can change the desktop between two looks in
  // the same world.
  void desktop(std::vector<Json> apps) const {
    Json tree = {{"applications", Json::array()}};
    for (auto& a : apps) tree["applications"].push_back(std::move(a));
    bin.put("atspi.json", dumpJson(tree));
  }
  std::optional<FieldProbe> look(const Window& w = windowOf(kPid)) { return inspect(ctx, w); }

  int nodesTaken() const { return std::stoi(bin.log("atspi.taken")); }
};

// --- When the probe runs at all ----------------------------------------------

TEST(Inspect, RunsTheEmbeddedProgramIsolatedWithThePid) {
  ProbeWorld w;
  w.desktop({app(kPid, {field("abc")})});
  auto probe = w.look();
  ASSERT_TRUE(probe);
  auto calls = w.bin.calls("python");
  ASSERT_EQ(calls.size(), 1u);
  // The whole argument list is compared, so an extra, missing or reordered argument fails too. The
  // pid is an argument of its own after the program, not text pasted into it.
  std::vector<std::string> want = {"python", "-I", "-c", std::string(kProbeProgram, kProbeProgram_size),
                                   std::to_string(kPid)};
  EXPECT_EQ(calls[0].argv, want);
}

// Debian and Ubuntu have python3 and no python: the probe runs there too,
// with python3; where both exist, python is used.
TEST(Inspect, RunsWithPython3WhereThereIsNoPython) {
  ProbeWorld w;
  w.desktop({app(kPid, {field("abc")})});
  std::filesystem::rename(w.bin.bin() + "/python", w.bin.bin() + "/python3");
  w.bin.isolate({});  // nothing but the stand-ins on PATH

  auto probe = w.look();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->Before, "abc");
  auto calls = w.bin.calls("python");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_FALSE(calls[0].argv.empty());
  EXPECT_EQ(calls[0].argv[0], "python3");

  // Now both names exist and the second call shows which one is preferred. The log still holds the
  // first call, hence two entries and index 1.
  std::filesystem::copy_file(w.bin.bin() + "/python3", w.bin.bin() + "/python");
  ASSERT_TRUE(w.look());
  calls = w.bin.calls("python");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].argv[0], "python");
}

TEST(Inspect, RunsNothingUnlessVerifyIsExactlyOn) {
  for (const char* value : {"", "off", "On", "yes", "on please"}) {
    ProbeWorld w;
    w.desktop({app(kPid, {field("abc")})});
    // The world starts with the setting at "on", so the case without a value has to delete the
    // file.
    if (*value) w.home.setSetting("verify", value);
    else ::unlink(w.home.path(".config/voxlet/verify").c_str());
    EXPECT_FALSE(w.look()) << "verify=" << value;
    // A failed probe gives nothing as well; the empty log is what shows that no process was
    // started.
    EXPECT_EQ(w.bin.log("python"), "") << "verify=" << value;
  }
}

TEST(Inspect, RunsNothingForTerminalsOrWindowsWithoutPid) {
  ProbeWorld w;
  // Applications with pid 0 and -1 are on the desktop with a field that could answer, so a missing
  // check in inspect would not be hidden by a search that finds nothing.
  w.desktop({app(kPid, {field("abc")}), app(0, {field("abc")}), app(-1, {field("abc")})});
  EXPECT_FALSE(w.look(windowOf(kPid, "kitty")));
  EXPECT_FALSE(w.look(windowOf(kPid, "com.mitchellh.ghostty")));
  EXPECT_FALSE(w.look(windowOf(0)));
  EXPECT_FALSE(w.look(windowOf(-1)));
  EXPECT_EQ(w.bin.log("python"), "");
}

// --- What the program finds ---------------------------------------------------

TEST(Inspect, ReadsTheCaretAndTheTextBeforeIt) {
  ProbeWorld w;
  // The é takes two bytes, so caret 5 is byte 6. A caret counted in bytes would cut the text to
  // "héll".
  Json f = field("héllo wörld");
  f["caret"] = 5;
  w.desktop({app(kPid, {withChildren(node("frame"), {f})})});
  auto probe = w.look();
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->Blocked);
  EXPECT_EQ(probe->Caret, 5);
  EXPECT_EQ(probe->Before, "héllo");
}

TEST(Inspect, PasswordFieldIsBlockedWithoutCaretOrText) {
  ProbeWorld w;
  // The password field comes before a field that could answer. The search has to end at it with a
  // blocked result and not go on to "later".
  Json pw = node("password_text", {"focused", "editable"});
  pw["text"] = "hunter2";
  w.desktop({app(kPid, {withChildren(node("frame"), {pw, field("later")})})});
  auto probe = w.look();
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->Blocked);
  EXPECT_EQ(probe->Caret, 0);
  EXPECT_EQ(probe->Before, "");
}

TEST(Inspect, SkipsFocusedNodesThatGiveNoAnswer) {
  ProbeWorld w;
  // Each of these five departs from an answering field in one way: a selection, a negative caret,
  // no text, not editable, not focused. All sit in the frame before the panel, so the search
  // passes them on its way to "the one".
  Json selected = field("chosen words");
  selected["selections"] = 1;
  Json noCaret = field("x");
  noCaret["caret"] = -1;
  Json noTextInterface = node("entry", {"focused", "editable"});
  Json readOnly = field("read only", {"focused"});
  Json unfocused = field("not focused", {"editable"});
  Json answer = field("the one");
  w.desktop({app(kPid, {withChildren(node("frame"), {selected, noCaret, noTextInterface, readOnly, unfocused}),
                        withChildren(node("panel"), {answer})})});
  auto probe = w.look();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->Before, "the one");
  EXPECT_EQ(probe->Caret, 7);
}

TEST(Inspect, FirstAnswerInDepthFirstOrderWins) {
  ProbeWorld w;
  // Depth first takes the frame's first field before the application's
  // second child; breadth first or last-child-first would not.
  w.desktop({app(kPid, {withChildren(node("frame"), {node("label"), withChildren(node("panel"), {field("deep first")})}),
                        field("shallow second")}),
             app(kPid, {field("next application")})});
  auto probe = w.look();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->Before, "deep first");
}

TEST(Inspect, OnlyApplicationsOfThePidAreSearchedAndFailuresAreSkipped) {
  ProbeWorld w;
  // The broken application and the broken child both belong to the wanted pid. A failure or a null
  // in either place must cost only that entry, with the search going on to its next sibling.
  Json broken = app(kPid, {field("broken")});
  broken["broken"] = true;
  Json brokenChild = field("vanished");
  brokenChild["broken"] = true;
  w.desktop({app(kPid + 1, {field("other process")}), nullptr, broken,
             app(kPid, {brokenChild, nullptr, field("mine")})});
  auto probe = w.look();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->Before, "mine");

  // The field left is focused and editable but belongs to another pid, so it must not be reported.
  w.desktop({app(kPid + 1, {field("other process")})});
  EXPECT_FALSE(w.look());
}

TEST(Inspect, NothingFoundIsNothing) {
  ProbeWorld w;
  w.desktop({app(kPid, {withChildren(node("frame"), {node("label")})})});
  EXPECT_FALSE(w.look());
  w.desktop({});
  EXPECT_FALSE(w.look());
}

TEST(Inspect, TakesAtMost400NodesPerApplicationNullsIncluded) {
  // Taken in order: the application (1), each panel and its 99 children.
  // Panels of nulls: 1 + 3 * 100 = 301 nodes, then the fourth panel (302).
  auto tree = [](size_t nullsBeforeField) {
    Json nulls = Json::array();
    for (int i = 0; i < 99; ++i) nulls.push_back(nullptr);
    std::vector<Json> last;
    for (size_t i = 0; i < nullsBeforeField; ++i) last.push_back(nullptr);
    // The fourth panel is node 302, so behind 97 nulls the field is node 302 + 97 + 1 = 400, the
    // last one taken. One more null pushes it past the limit.
    last.push_back(field("deep"));
    Json p = node("panel");
    p["children"] = nulls;
    return app(kPid, {p, p, p, withChildren(node("panel"), last)});
  };
  ProbeWorld w;
  w.desktop({tree(97)});  // the field is node 400
  auto probe = w.look();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->Before, "deep");

  w.desktop({tree(98)});  // node 401
  EXPECT_FALSE(w.look());

  // The limit holds per application: a second one is searched afresh.
  Json big = app(kPid, {withChildren(node("panel"), {}), node("panel")});
  // The first panel is copied three times below, which makes five panels of 101 nodes each: 1 + 5
  // * 101 = 506 nodes, well over the limit, with no field among them.
  big["children"][0]["children"] = fillers(100);
  big["children"][1]["children"] = fillers(100);
  for (int i = 0; i < 3; ++i) big["children"].push_back(big["children"][0]);
  w.desktop({big, app(kPid, {field("second")})});
  probe = w.look();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->Before, "second");
  // The first application uses up its 400; the second adds itself and its field. Earlier looks in
  // this world took nodes too, so the count covers the latest run alone.
  EXPECT_EQ(w.nodesTaken(), 400 + 2);
}

TEST(Inspect, LooksAtTheFirst100ChildrenOnly) {
  // Index 99 is the hundredth child and the last one looked at. Even all 150 children would stay
  // below the limit of 400 nodes, so only the limit on children can decide here.
  for (size_t at : {size_t{99}, size_t{100}}) {
    ProbeWorld w;
    Json panel = node("panel");
    panel["children"] = fillers(150);
    panel["children"][at] = field("child");
    w.desktop({app(kPid, {panel})});
    auto probe = w.look();
    EXPECT_EQ(probe.has_value(), at < 100) << "field at index " << at;
  }
}

TEST(Inspect, BeforeIsTheLast4096Characters) {
  ProbeWorld w;
  // The head is exactly what has to be dropped: the caret stands at 5096, and 5096 - 4096 = 1000.
  // The tail mixes characters of one to four bytes, so a cut counted in bytes would keep too
  // little.
  std::string head = repeat("é", 1000);
  std::string tail = repeat("aß€😀", 1024);  // 4096 characters, 10240 bytes
  Json f = field(head + tail + "after the caret");
  f["caret"] = 1000 + 4096;
  w.desktop({app(kPid, {f})});
  auto probe = w.look();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->Caret, 5096);
  EXPECT_EQ(probe->Before, tail);
}

// --- A probe that cannot run or says something else ---------------------------

TEST(Inspect, CancelledCallerGivesNothing) {
  ProbeWorld w;
  w.desktop({app(kPid, {field("abc")})});
  // The probe's own context is derived from this one, so it is cancelled before the interpreter is
  // started. The desktop holds a field that would answer otherwise.
  w.ctx = Context::withCancel(Context::background());
  w.ctx->cancel();
  EXPECT_FALSE(w.look());
}

TEST(Inspect, FailingProbeGivesNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
  };
  // The first case prints an answer that would decode well; the exit status alone has to make
  // inspect discard it.
  const Case cases[] = {
      {"non-zero exit after an answer", {{"python.out", R"({"caret": 3, "before": "abc"})"}, {"python.exit", "1"}}},
      {"no bindings", {{"python.nogi", ""}}},
  };
  for (const Case& c : cases) {
    ProbeWorld w;
    w.desktop({app(kPid, {field("abc")})});
    for (const auto& [name, content] : c.files) w.bin.put(name, content);
    EXPECT_FALSE(w.look()) << c.name;
    // The log shows that the interpreter was started, so the missing result comes from its failure
    // and not from a check made before it.
    EXPECT_NE(w.bin.log("python"), "") << c.name;
  }

  // Set up by hand because ProbeWorld would install an interpreter. With nothing on PATH the name
  // falls back to "python3", and starting that fails.
  TempHome home;
  home.setSetting("verify", "on");
  StandIns bin(home);
  bin.isolate({});  // no interpreter at all
  EXPECT_FALSE(inspect(Context::background(), windowOf(kPid)));
}

TEST(Inspect, DecodesOnlyTheExpectedJson) {
  struct Case {
    const char* output;
    std::optional<FieldProbe> want;
  };
  // Wrong types, a fractional caret or text after the object reject the whole output. Member names
  // match in either case and unknown members are ignored. A blocked answer loses the caret and
  // text that came with it.
  const Case cases[] = {
      {"garbage\n", std::nullopt},
      {"", std::nullopt},
      {"null\n", std::nullopt},
      {"[1, 2]\n", std::nullopt},
      {"{\"caret\": \"3\"}\n", std::nullopt},
      {"{\"caret\": 1.5}\n", std::nullopt},
      {"{\"caret\": 1, \"before\": \"a\"} trailing\n", std::nullopt},
      {"{}\n", FieldProbe{false, 0, ""}},
      {"{\"CARET\": 3, \"Before\": \"abc\", \"other\": [1]}\n", FieldProbe{false, 3, "abc"}},
      {"{\"Blocked\": true, \"caret\": 3, \"before\": \"secret\"}\n", FieldProbe{true, 0, ""}},
      {"{\"caret\": 2, \"before\": \"\\u00e9t\\u00e9\"}", FieldProbe{false, 2, "été"}},
  };
  for (const Case& c : cases) {
    ProbeWorld w;
    // The canned output takes the place of a search, so no desktop is described here.
    w.bin.put("python.out", c.output);
    auto got = w.look();
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.output;
    if (!got) continue;
    EXPECT_EQ(got->Blocked, c.want->Blocked) << c.output;
    EXPECT_EQ(got->Caret, c.want->Caret) << c.output;
    EXPECT_EQ(got->Before, c.want->Before) << c.output;
  }
}

// --- contextual and matchesInsertion ---------------------------------------

TEST(Contextual, PutsASpaceOnlyWhereWordsWouldRunTogether) {
  struct Case {
    const char* before;
    const char* text;
    const char* want;
  };
  // A tab before the caret does not count as a separator, and neither does a full stop, so both
  // get a space. An opening quote in the text gets one too, as it is not in the list of closing
  // marks. Only one side has to rule the space out: "(" does so whatever follows.
  const Case cases[] = {
      {"Hello", "world", " world"},
      {"Hello ", "world", "world"},
      {"(", "x", "x"},
      {"Hi", ", there", ", there"},
      {"", "world", "world"},
      {"Hello", "", ""},
      {"a\n", "x", "x"},
      {"a\t", "x", " x"},
      {"[", "x", "x"},
      {"{", "x", "x"},
      {"path/", "x", "x"},
      {"user@", "x", "x"},
      {"well-", "known", "known"},
      {"end", ".", "."},
      {"end", "! yes", "! yes"},
      {"end", "?", "?"},
      {"end", "; more", "; more"},
      {"end", ": more", ": more"},
      {"end", ")", ")"},
      {"end", "]", "]"},
      {"end", "}", "}"},
      {"café", "ok", " ok"},
      {"a.", "Next", " Next"},
      {"x", "\"quoted\"", " \"quoted\""},
      {"x", "é", " é"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(contextual(c.before, c.text), c.want) << "before=\"" << c.before << "\" text=\"" << c.text << "\"";
}

TEST(MatchesInsertion, ComparesCaretAndTextBeforeIt) {
  const FieldProbe first{false, 3, "abc"};
  struct Case {
    const char* name;
    std::optional<FieldProbe> second;
    const char* typed;
    bool want;
  };
  // Caret and text are checked separately, so the table breaks one at a time. "éü" is two
  // characters in four bytes: 3 + 2 = 5 matches, while 3 + 4 = 7 is the caret a byte count would
  // give.
  const Case cases[] = {
      {"arrived", FieldProbe{false, 5, "abc d"}, " d", true},
      {"caret short", FieldProbe{false, 4, "abc d"}, " d", false},
      {"text differs", FieldProbe{false, 5, "abcd"}, " d", false},
      {"no second probe", std::nullopt, " d", false},
      {"second blocked", FieldProbe{true, 5, "abc d"}, " d", false},
      {"characters, not bytes", FieldProbe{false, 5, "abcéü"}, "éü", true},
      {"bytes counted as caret", FieldProbe{false, 7, "abcéü"}, "éü", false},
      {"nothing typed", FieldProbe{false, 3, "abc"}, "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(matchesInsertion(first, c.second, c.typed), c.want) << c.name;
}

TEST(MatchesInsertion, ForgedCaretAtTheEndOfTheRangeNeverWraps) {
  // INT64_MAX plus two characters would wrap to INT64_MIN + 1.
  const FieldProbe first{false, INT64_MAX, "abc"};
  // The text matches and the caret is the very value a wrapped sum would have, so only the
  // overflow check can refuse this pair.
  EXPECT_FALSE(matchesInsertion(first, FieldProbe{false, INT64_MIN + 1, "abc d"}, " d"));
  // Here the sum is INT64_MAX exactly, which still fits: the check must not refuse the last value
  // in range.
  EXPECT_TRUE(matchesInsertion(FieldProbe{false, INT64_MAX - 2, "abc"}, FieldProbe{false, INT64_MAX, "abc d"}, " d"));
}

TEST(MatchesInsertion, KeepsTheLast4096CharactersOfTheJoinedText) {
  // 4096 characters of mixed widths before the caret, five typed.
  const std::string before = repeat("aé€😀", 1024);
  // Five characters of 1, 2, 3, 4 and 1 bytes, so counts of characters and bytes differ at both
  // ends of the joined text.
  const std::string typed = "xé€😀y";
  ASSERT_EQ(runeCount(before), 4096u);
  const FieldProbe first{false, 10000, before};
  const int64_t caret = 10005;

  // 4096 + 5 = 4101 characters, five too many. The five dropped at the front take 1 + 2 + 3 + 4 +
  // 1 = 11 bytes.
  std::string joined = before + typed;
  // Dropping the first five characters: "aé€😀" and the next "a".
  std::string last4096 = joined.substr(std::string("aé€😀a").size());
  ASSERT_EQ(runeCount(last4096), 4096u);

  EXPECT_TRUE(matchesInsertion(first, FieldProbe{false, caret, last4096}, typed));
  // The three refusals are the uncut text of 4101 characters, a cut to the last 4096 bytes, and
  // the right text with the caret one too far.
  EXPECT_FALSE(matchesInsertion(first, FieldProbe{false, caret, joined}, typed));
  EXPECT_FALSE(matchesInsertion(first, FieldProbe{false, caret, joined.substr(joined.size() - 4096)}, typed));
  EXPECT_FALSE(matchesInsertion(first, FieldProbe{false, caret + 1, last4096}, typed));

  // Shorter than 4096 characters in all: the whole joined text.
  const FieldProbe shortFirst{false, 2, "é"};
  // The caret moves from 2 to 3 for one typed character of four bytes. That the first caret is
  // larger than the length of its text does not matter, as the two are never compared with each
  // other.
  EXPECT_TRUE(matchesInsertion(shortFirst, FieldProbe{false, 3, "é😀"}, "😀"));
}

}  // namespace
}  // namespace voxlet
