#include "session/typing.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/json.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using testing::StandIns;
using testing::TempHome;
using namespace std::chrono_literals;

using Call = testing::StandinCall;

// Both argument lists are compared whole, so a changed, added or reordered option fails the tests.
// Both end in "-" because the text travels on standard input and not as an argument.
const std::vector<std::string> kYdotoolArgs = {"ydotool", "type", "-d", "1", "-H", "0", "-f", "-"};
const std::vector<std::string> kWtypeArgs = {"wtype", "-"};

// A listening Unix socket standing for ydotoold's.
class Listener {
 public:
  // Failures here are EXPECTs: a constructor cannot use ASSERT, so the test goes on and reports
  // them together with its own.
  explicit Listener(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof addr.sun_path);
    // copy() writes no terminator; the zeroed struct and the limit of one byte less than the array
    // supply it.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    // Binding creates the socket file, and closing the descriptor does not remove it. A test that
    // wants the path free again has to delete the file itself.
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
  }

 private:
  Fd fd_;
};

// The defaults are the values usKeyboard() accepts, so a test passes the virtual device's name and
// then changes one argument to break one condition.
std::string keyboard(const std::string& name, const std::string& layout = "us", const std::string& variant = "",
                     const std::string& active = "English (US)", bool capsLock = false) {
  Json k = {{"address", "0x5"},  {"name", name},          {"rules", ""},        {"model", ""},
            {"layout", layout},  {"variant", variant},    {"options", ""},      {"active_keymap", active},
            {"capsLock", capsLock}, {"numLock", false},   {"main", false}};
  return dumpJson(k);
}

// The argument is pasted unchecked between the list brackets: several keyboards are joined by the
// caller with commas, and an empty string gives an empty list.
std::string devices(const std::string& keyboards) {
  return R"({"mice":[{"address":"0x2","name":"touchpad","defaultSpeed":0}],"keyboards":[)" + keyboards +
         R"(],"tablets":[],"touch":[],"switches":[]})";
}

// Read during static initialization, before any fixture raises the deadline to 10 s, so it holds
// the default of 500 ms that the destructor restores.
const std::chrono::milliseconds kCompositorDeadline = compositorDeadline();

// The two windows share class and title and differ only in address and pid, so a comparison by
// class and title alone would miss the switch.
const char kTargetJson[] = R"({"address":"0xa1","class":"kitty","title":"notes","pid":4242})";
const char kOtherJson[] = R"({"address":"0xb2","class":"kitty","title":"notes","pid":4243})";

// Text of `size` ASCII bytes that differ from chunk to chunk.
std::string asciiText(size_t size) {
  // Whole words are appended until the size is reached, then the excess is cut. Size 7 builds "w0
  // w1 w2 " (9 bytes) and keeps "w0 w1 w". The running number makes a swapped or repeated chunk
  // visible.
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += "w" + std::to_string(i) + " ";
  s.resize(size);
  return s;
}

// A temporary home with the hyprctl, wtype, ydotool and wl-copy stand-ins
// first on PATH, the focus on kTargetJson and no ydotool socket.
class TypingTest : public ::testing::Test {
 protected:
  TypingTest() : bin_(home_) {
    for (const char* name : {"hyprctl", "wtype", "ydotool", "wl-copy"}) bin_.install(name);
    // Copied before the variable is unset, since getenv's pointer need not outlive that. The
    // optional keeps "was not set" apart from "was set to an empty string".
    if (const char* s = std::getenv("YDOTOOL_SOCKET")) savedSocket_ = s;
    ::unsetenv("YDOTOOL_SOCKET");
    focusOn(kTargetJson);
    // Room for a busy machine; the deadline itself has tests of its own.
    setCompositorDeadline(10s);
    target_ = destination("0xa1", "kitty", "notes");
    // destination() does not take a pid, so it is added by hand to match kTargetJson, just as
    // windowFromJson() adds it to a decoded window.
    target_.pid = 4242;
  }
  // Undoes the process-wide changes, which would otherwise leak into the next test run in the same
  // process.
  ~TypingTest() override {
    if (savedSocket_)
      ::setenv("YDOTOOL_SOCKET", savedSocket_->c_str(), 1);
    else
      ::unsetenv("YDOTOOL_SOCKET");
    setDeliveryDeadlines(DeliveryDeadlines{});
    setCompositorDeadline(kCompositorDeadline);
  }

  // Files are named after the program and the setting. A trailing number picks one run:
  // "wtype.exit.2" makes only the second wtype call fail, while "ydotool.exit" has no such limit.
  void set(const std::string& file, const std::string& content) const { home_.write("log/" + file, content); }
  void focusOn(const std::string& json) const { set("hyprctl.window", json); }
  // One focus answer per query, the last one repeated.
  void focusSequence(const std::vector<std::string>& docs) const {
    std::string lines;
    // The file holds one answer per line, so a document must not contain a line break.
    for (const auto& d : docs) lines += d + "\n";
    set("hyprctl.windows", lines);
  }
  // ydotoold's socket where it is looked for by default, and its US keyboard.
  void enableKeys() {
    // Call this once per test: a second call would find the first socket file still in place and
    // fail to bind.
    listener_.emplace(home_.path("run/.ydotool_socket"));
    set("hyprctl.devices", devices(keyboard("ydotoold-virtual-device")));
  }
  std::vector<Call> calls(const std::string& name) const { return bin_.calls(name); }
  // hyprctl also answers the "devices" query of physicalKeys(), so only the "activewindow" calls
  // are counted.
  size_t focusQueries() const {
    size_t n = 0;
    for (const auto& c : calls("hyprctl"))
      if (c.argv.size() > 1 && c.argv[1] == "activewindow") ++n;
    return n;
  }

  // Must stay declared before bin_, which is constructed from it; members are initialized in
  // declaration order.
  TempHome home_;
  StandIns bin_;
  std::optional<std::string> savedSocket_;
  std::optional<Listener> listener_;
  Window target_;
  Ctx ctx_ = Context::background();
};

// --- chunking -------------------------------------------------------------

struct Chunk {
  bool ydotool;
  std::string text;
};

// One insert() call and the split expected from it. With `keys` true, ASCII runs go to ydotool and
// the rest to wtype; with `keys` false, wtype gets everything. The chunks are listed in typing
// order and must join up to `text`.
struct ChunkCase {
  const char* name;
  std::string text;
  bool keys;
  std::vector<Chunk> chunks;
};

// Tests are listed by their case name.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class ChunkTest : public TypingTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkTest, TypesEachChunkThroughItsProgram) {
  const ChunkCase& c = GetParam();
  if (c.keys) enableKeys();

  EXPECT_EQ(insert(ctx_, c.text, target_), "");

  // The "typed" log gathers the calls of both programs in one sequence, which is what lets the
  // test check the order across them.
  std::vector<Call> typed = calls("typed");
  // Fatal on purpose: the loop below indexes c.chunks by the position in `typed`.
  ASSERT_EQ(typed.size(), c.chunks.size());
  std::string joined;
  for (size_t i = 0; i < typed.size(); ++i) {
    EXPECT_EQ(typed[i].argv, c.chunks[i].ydotool ? kYdotoolArgs : kWtypeArgs) << "chunk " << i;
    EXPECT_EQ(typed[i].input, c.chunks[i].text) << "chunk " << i;
    joined += typed[i].input;
  }
  EXPECT_EQ(joined, c.text);
  // The focus is checked before the first chunk and after every chunk.
  EXPECT_EQ(focusQueries(), c.chunks.size() + 1);
}

// 100 bytes split as 32 + 32 + 32 + 4, which covers full chunks and a short last one.
const std::string kHundred = asciiText(100);
const std::string kSmile = "\xF0\x9F\x98\x80";  // four bytes
// `n` counts copies, not bytes: repeat("é", 16) is 32 bytes, exactly one chunk.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit counts bytes, but a chunk ends early rather than split a UTF-8 character. After 31
// letters a two-byte "é" would end at 33, so it opens a new chunk; ten "€" make 30 bytes and the
// eleventh would make 33. Without keys, "a" and seven smileys make 29 bytes, so the eighth moves
// on together with "b". With keys, the change of program ends chunks too, and eight smileys fill
// 32 bytes exactly. Case names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Chunks, ChunkTest,
    ::testing::Values(
        ChunkCase{"HundredAsciiWithKeys",
                  kHundred,
                  true,
                  {{true, kHundred.substr(0, 32)},
                   {true, kHundred.substr(32, 32)},
                   {true, kHundred.substr(64, 32)},
                   {true, kHundred.substr(96)}}},
        ChunkCase{"HundredAsciiWithoutKeys",
                  kHundred,
                  false,
                  {{false, kHundred.substr(0, 32)},
                   {false, kHundred.substr(32, 32)},
                   {false, kHundred.substr(64, 32)},
                   {false, kHundred.substr(96)}}},
        ChunkCase{"MixedWithKeys",
                  "héllo wörld",
                  true,
                  {{true, "h"}, {false, "é"}, {true, "llo w"}, {false, "ö"}, {true, "rld"}}},
        ChunkCase{"MixedWithoutKeys", "héllo wörld", false, {{false, "héllo wörld"}}},
        ChunkCase{"TwoByteCharacterAfter31Bytes",
                  std::string(31, 'a') + "é",
                  false,
                  {{false, std::string(31, 'a')}, {false, "é"}}},
        ChunkCase{"NonAsciiFirstWithKeys",
                  "€uro ünd",
                  true,
                  {{false, "€"}, {true, "uro "}, {false, "ü"}, {true, "nd"}}},
        ChunkCase{"TwoByteCharactersFillChunks",
                  repeat("é", 40),
                  false,
                  {{false, repeat("é", 16)}, {false, repeat("é", 16)}, {false, repeat("é", 8)}}},
        ChunkCase{"ThreeByteCharactersNeverSplit",
                  repeat("€", 11),
                  false,
                  {{false, repeat("€", 10)}, {false, "€"}}},
        ChunkCase{"FourByteCharactersWithKeys",
                  "a" + repeat(kSmile, 8) + "b",
                  true,
                  {{true, "a"}, {false, repeat(kSmile, 8)}, {true, "b"}}},
        ChunkCase{"FourByteCharactersWithoutKeys",
                  "a" + repeat(kSmile, 8) + "b",
                  false,
                  {{false, "a" + repeat(kSmile, 7)}, {false, kSmile + "b"}}},
        ChunkCase{"ExactlyOneChunk", std::string(32, 'z'), false, {{false, std::string(32, 'z')}}},
        ChunkCase{"LineBreaksAreText", "one\ntwo", true, {{true, "one\ntwo"}}}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });

// --- stopping -------------------------------------------------------------

TEST_F(TypingTest, EmptyTextTypesNothing) {
  enableKeys();
  EXPECT_EQ(insert(ctx_, "", target_), "");
  EXPECT_EQ(bin_.log("typed"), "");
  // With nothing to type, not even the check before the first chunk is made.
  EXPECT_EQ(focusQueries(), 0u);
}

TEST_F(TypingTest, FocusMovingWhileAChunkIsTypedReturnsThatChunkAndTheRest) {
  const std::string text = asciiText(150);
  // The query before chunk 1 and those after chunks 1 and 2 see the target;
  // the one after chunk 3 does not: the user switched windows while chunk 3
  // was typed, so part of it may have gone elsewhere and it counts as untyped.
  focusSequence({kTargetJson, kTargetJson, kTargetJson, kOtherJson});
  // Two confirmed chunks make 64 bytes, so the result starts there although 96 bytes were sent:
  // bytes 64 to 95 are both typed and returned.
  EXPECT_EQ(insert(ctx_, text, target_), text.substr(64));
  std::vector<Call> typed = calls("typed");
  ASSERT_EQ(typed.size(), 3u);
  EXPECT_EQ(typed[0].input + typed[1].input + typed[2].input, text.substr(0, 96));
  EXPECT_EQ(focusQueries(), 4u);
}

TEST_F(TypingTest, BrowserTabSwitchStopsTyping) {
  const std::string inbox = R"({"address":"0xf1","class":"firefox","title":"Inbox","pid":9})";
  const std::string otherTab = R"({"address":"0xf1","class":"firefox","title":"Bank - Firefox","pid":9})";
  // The title must equal the one in `inbox`, because destination() digests a browser's title;
  // otherwise the first check would already refuse.
  Window browser = destination("0xf1", "firefox", "Inbox");
  browser.pid = 9;
  focusSequence({inbox, otherTab});
  const std::string text = asciiText(80);
  // Address, class and pid are unchanged and only the title's digest differs. The check after
  // chunk 1 fails, so even that chunk is returned.
  EXPECT_EQ(insert(ctx_, text, browser), text);
  ASSERT_EQ(calls("typed").size(), 1u);
  EXPECT_EQ(calls("typed")[0].input, text.substr(0, 32));
}

TEST_F(TypingTest, TerminalTitleChangeKeepsTyping) {
  focusSequence({R"({"address":"0xa1","class":"kitty","title":"notes","pid":4242})",
                 R"({"address":"0xa1","class":"kitty","title":"vim a","pid":4242})",
                 R"({"address":"0xa1","class":"kitty","title":"vim b","pid":4242})"});
  const std::string text = asciiText(80);
  EXPECT_EQ(insert(ctx_, text, target_), "");
  // kitty is no browser, so destination() keeps its title out of the digest. The 80 bytes go out
  // as 32, 32 and 16.
  EXPECT_EQ(calls("typed").size(), 3u);
}

TEST_F(TypingTest, TargetWithoutAddressGetsNothing) {
  Window none;
  // destination() gives an unrecognized class this same route, so the empty address is what has to
  // stop the typing.
  none.route = "App";
  focusOn("{}");  // the focus query would agree: no window either
  EXPECT_EQ(insert(ctx_, "hello there", none), "hello there");
  EXPECT_EQ(bin_.log("typed"), "");
}

TEST_F(TypingTest, FailedFocusQueryTypesNothing) {
  // Output that does not decode becomes a blank Window, which cannot match the target.
  focusOn("garbage");
  EXPECT_EQ(insert(ctx_, "hello there", target_), "hello there");
  EXPECT_EQ(bin_.log("typed"), "");
}

TEST_F(TypingTest, CancelledContextTypesNothing) {
  Ctx cancelled = Context::withCancel(ctx_);
  cancelled->cancel();
  EXPECT_EQ(insert(cancelled, "hello there", target_), "hello there");
  EXPECT_EQ(bin_.log("typed"), "");
}

TEST_F(TypingTest, CancellingDuringAChunkKillsItAndReturnsItsText) {
  const std::string text = asciiText(100);
  set("wtype.delay.2", "30");
  Ctx ctx = Context::withCancel(ctx_);
  // Waiting for the second run to be counted puts the cancel inside its 30 s delay and not between
  // chunks. The thread is declared after `ctx` and `text`, so its joining destructor runs while
  // both still exist.
  std::jthread canceller([&] {
    testing::eventually([&] { return home_.read("log/wtype.count") == "2"; });
    ctx->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // Chunk 1 was confirmed. The killed chunk 2 counts as untyped even though its call is in the
  // log, hence two records below and a result starting at byte 32.
  EXPECT_EQ(insert(ctx, text, target_), text.substr(32));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(calls("typed").size(), 2u);
}

TEST_F(TypingTest, FailingTypingProgramReturnsItsChunkAndTheRest) {
  const std::string text = asciiText(100);
  set("wtype.exit.2", "1");
  EXPECT_EQ(insert(ctx_, text, target_), text.substr(32));
  EXPECT_EQ(calls("typed").size(), 2u);  // nothing is tried after the failure
}

TEST_F(TypingTest, FailingYdotoolReturnsEverything) {
  enableKeys();
  set("ydotool.exit", "1");
  EXPECT_EQ(insert(ctx_, "hello world", target_), "hello world");
  // One call only: the text of a failed ydotool is not tried again through wtype, which could type
  // some of it twice.
  ASSERT_EQ(calls("typed").size(), 1u);
  EXPECT_EQ(calls("typed")[0].argv, kYdotoolArgs);
}

TEST_F(TypingTest, MissingWtypeReturnsEverything) {
  fs::remove(bin_.bin() + "/wtype");
  bin_.isolate({});
  EXPECT_EQ(insert(ctx_, "hello world", target_), "hello world");
}

TEST_F(TypingTest, CapsLockSendsEveryChunkThroughWtype) {
  enableKeys();
  set("hyprctl.devices",
      devices(keyboard("ydotoold-virtual-device", "us", "", "English (US)", /*capsLock=*/true)));
  // The text is pure ASCII with a working socket, so Caps Lock alone is what turns ydotool down.
  EXPECT_EQ(insert(ctx_, "hello world", target_), "");
  ASSERT_EQ(calls("typed").size(), 1u);
  EXPECT_EQ(calls("typed")[0].argv, kWtypeArgs);
}

// --- physicalKeys ---------------------------------------------------------

TEST_F(TypingTest, PhysicalKeysWithSocketAndUsKeyboard) {
  enableKeys();
  EXPECT_TRUE(physicalKeys(ctx_));
  std::vector<Call> asked = calls("hyprctl");
  // The option check asks ydotool itself, which leaves the device query as the only hyprctl call.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].argv, (std::vector<std::string>{"hyprctl", "devices", "-j"}));
}

TEST_F(TypingTest, PhysicalKeysNeedsASocket) {
  // Meets every condition first, so each false below comes from what lies at the socket path:
  // nothing, a regular file, then a directory.
  enableKeys();
  listener_.reset();
  fs::remove(home_.path("run/.ydotool_socket"));
  EXPECT_FALSE(physicalKeys(ctx_));

  home_.write("run/.ydotool_socket", "");  // a regular file
  EXPECT_FALSE(physicalKeys(ctx_));

  fs::create_directory(home_.path("run/dir"));
  ::setenv("YDOTOOL_SOCKET", home_.path("run/dir").c_str(), 1);
  EXPECT_FALSE(physicalKeys(ctx_));
}

TEST_F(TypingTest, PhysicalKeysFollowsSymlinksToTheSocket) {
  enableKeys();
  // The check must look at what a link points to: one that examined the link itself would reject
  // this path as well.
  fs::create_symlink(home_.path("run/.ydotool_socket"), home_.path("link-to-socket"));
  fs::create_symlink(home_.path("log/hyprctl.devices"), home_.path("link-to-file"));
  ::setenv("YDOTOOL_SOCKET", home_.path("link-to-socket").c_str(), 1);
  EXPECT_TRUE(physicalKeys(ctx_));
  ::setenv("YDOTOOL_SOCKET", home_.path("link-to-file").c_str(), 1);
  EXPECT_FALSE(physicalKeys(ctx_));
}

TEST_F(TypingTest, YdotoolSocketVariableWinsWhenSet) {
  set("hyprctl.devices", devices(keyboard("ydotoold-virtual-device")));
  Listener elsewhere(home_.path("ydotoold.sock"));
  ::setenv("YDOTOOL_SOCKET", home_.path("ydotoold.sock").c_str(), 1);
  EXPECT_TRUE(physicalKeys(ctx_));  // nothing at the runtime directory's path

  // Puts a good socket at the default path, so falling back from the missing one named by the
  // variable would show up as true.
  enableKeys();
  ::setenv("YDOTOOL_SOCKET", home_.path("missing.sock").c_str(), 1);
  EXPECT_FALSE(physicalKeys(ctx_));  // not the runtime directory's socket

  ::setenv("YDOTOOL_SOCKET", "", 1);
  EXPECT_TRUE(physicalKeys(ctx_));  // empty means unset
}

TEST_F(TypingTest, EmptyRuntimeDirectoryMeansTheWorkingDirectory) {
  enableKeys();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string savedRuntime = runtime ? runtime : "";
  // The fixture does not restore the working directory or XDG_RUNTIME_DIR, so this test does. Its
  // checks are EXPECTs because a fatal one would return before the restoring lines.
  fs::path savedCwd = fs::current_path();
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  // With the empty value the socket name is looked up relative to the working directory: run/
  // holds the socket, the home's root does not.
  fs::current_path(home_.path("run"));
  EXPECT_TRUE(physicalKeys(ctx_));
  fs::current_path(home_.root());
  EXPECT_FALSE(physicalKeys(ctx_));
  fs::current_path(savedCwd);
  ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
}

TEST_F(TypingTest, PhysicalKeysNeedsYdotoolOnPath) {
  enableKeys();
  fs::remove(bin_.bin() + "/ydotool");
  bin_.isolate({});
  EXPECT_FALSE(physicalKeys(ctx_));
  EXPECT_EQ(insert(ctx_, "hello", target_), "");
  EXPECT_EQ(calls("typed").size(), 1u);
  EXPECT_EQ(calls("typed")[0].argv, kWtypeArgs);
}

// Debian 12's ydotool (0.1.8) spells the type options otherwise: given ours
// it prints "unrecognised option '-d'", types nothing and exits 0. The real
// program, everything else usable: the daemon must not hand it a chunk.
TEST_F(TypingTest, YdotoolThatRefusesOurOptionsIsNotUsed) {
  enableKeys();
  ASSERT_TRUE(physicalKeys(ctx_));  // the stand-in, which takes them
  EXPECT_TRUE(calls("ydotool").empty()) << "asking for help is no typing call";
  EXPECT_FALSE(home_.read("log/ydotool.help").empty());
  fs::remove(bin_.bin() + "/ydotool");
  fs::create_symlink("/usr/bin/ydotool", bin_.bin() + "/ydotool");
  EXPECT_FALSE(physicalKeys(ctx_));
  EXPECT_EQ(insert(ctx_, "hello world", target_), "");
  ASSERT_EQ(calls("typed").size(), 1u);
  EXPECT_EQ(calls("typed")[0].argv, kWtypeArgs);
  EXPECT_EQ(calls("typed")[0].input, "hello world");
}

TEST_F(TypingTest, PhysicalKeysFalseWhenTheDeviceQueryFails) {
  enableKeys();
  set("hyprctl.exit", "1");
  EXPECT_FALSE(physicalKeys(ctx_));
}

TEST_F(TypingTest, PhysicalKeysFalseWhenTheDeviceQueryHangs) {
  enableKeys();
  // The fixture raised the deadline to 10 s; the default of 500 ms has to be back for the 30 s
  // delay to overrun it in time. The 3 s bound leaves room for a slow machine and still lies below
  // both longer times.
  setCompositorDeadline(kCompositorDeadline);
  set("hyprctl.delay", "30");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(physicalKeys(ctx_));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// --- usKeyboard -----------------------------------------------------------

TEST(UsKeyboardTest, OnlyTheFirstVirtualKeyboardDecides) {
  const std::string kV = "ydotoold-virtual-device";
  // The whole document is decoded before a keyboard is picked. A valid second keyboard of the same
  // name is therefore ignored, good or bad, while a wrongly typed name in a later entry spoils
  // everything. Member names match in any case, but the device name must be exact, down to a
  // trailing space. An absent variant counts as empty and an absent capsLock as off; a capsLock
  // given as text is an error.
  struct Case {
    const char* name;
    std::string json;
    bool want;
  } cases[] = {
      {"us", devices(keyboard(kV)), true},
      {"after other keyboards", devices(keyboard("AT Translated Set 2 keyboard", "de") + "," + keyboard(kV)), true},
      {"caps lock on", devices(keyboard(kV, "us", "", "English (US)", true)), false},
      {"other layout", devices(keyboard(kV, "de", "", "German")), false},
      {"two layouts", devices(keyboard(kV, "us,de")), false},
      {"variant", devices(keyboard(kV, "us", "intl")), false},
      {"other keymap", devices(keyboard(kV, "us", "", "English (UK)")), false},
      {"second of the name ignored (bad)", devices(keyboard(kV) + "," + keyboard(kV, "de")), true},
      {"second of the name ignored (good)", devices(keyboard(kV, "us", "", "English (US)", true) + "," + keyboard(kV)),
       false},
      {"no virtual keyboard", devices(keyboard("AT Translated Set 2 keyboard")), false},
      {"name not exact", devices(keyboard(kV + " ")), false},
      {"no keyboards", devices(""), false},
      {"keyboards missing", R"({"mice":[]})", false},
      {"member names in any case",
       R"j({"KEYBOARDS":[{"NAME":"ydotoold-virtual-device","Layout":"us","variant":"",)j"
       R"j("Active_Keymap":"English (US)","CAPSLOCK":false}]})j",
       true},
      {"absent members", R"j({"keyboards":[{"name":"ydotoold-virtual-device","layout":"us",)j"
                         R"j("active_keymap":"English (US)"}]})j",
       true},
      {"bad json", "{\"keyboards\":[", false},
      {"empty", "", false},
      {"not an object", "[]", false},
      {"trailing data", devices(keyboard(kV)) + " {}", false},
      {"keyboards not a list", R"({"keyboards":{"name":"ydotoold-virtual-device"}})", false},
      {"caps lock as text", R"j({"keyboards":[{"name":"ydotoold-virtual-device","layout":"us",)j"
                            R"j("active_keymap":"English (US)","capsLock":"false"}]})j",
       false},
      {"wrong type in another keyboard", devices(keyboard(kV) + R"(,{"name":7})"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(usKeyboard(c.json), c.want) << c.name;
}

// --- copyText -------------------------------------------------------------

constexpr char kClipboardFailure[] = "Clipboard unavailable. Retry with voxlet copy or paste within 60 seconds";

TEST_F(TypingTest, CopyPutsTheExactTextOnTheClipboard) {
  // Umlauts, a line break, a tab and a zero-width space, all of which have to arrive byte for
  // byte.
  const std::string text = "Grüße,\nline two\ttab \xE2\x80\x8B end";
  CopyOutcome out = copyText(ctx_, text);
  EXPECT_EQ(out.pending, "");
  EXPECT_EQ(out.message, "Copied to clipboard");
  std::vector<Call> copies = calls("wl-copy");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].argv, (std::vector<std::string>{"wl-copy", "--sensitive"}));
  EXPECT_EQ(copies[0].input, text);
  EXPECT_EQ(home_.read("log/clipboard"), text);
}

TEST_F(TypingTest, CopyFailuresLeaveTheWholeTextPending) {
  const std::string text = "keep every word";
  set("wl-copy.exit", "1");
  CopyOutcome failed = copyText(ctx_, text);
  EXPECT_EQ(failed.pending, text);
  EXPECT_EQ(failed.message, kClipboardFailure);

  // The second kind of failure: the program cannot be started at all, and the caller gets the same
  // text and sentence as after a failing exit.
  fs::remove(bin_.bin() + "/wl-copy");
  bin_.isolate({});
  CopyOutcome missing = copyText(ctx_, text);
  EXPECT_EQ(missing.pending, text);
  EXPECT_EQ(missing.message, kClipboardFailure);
}

// wl-clipboard 2.1.0 and 2.2.1 reject --sensitive: the text goes to such a
// wl-copy without it. A wl-copy that knows the option and fails is not
// asked again.
TEST_F(TypingTest, CopyWithAWlCopyThatRejectsSensitive) {
  // `calls` lists the expected argument lists in order. An empty `clipboard` marks a failed copy,
  // from which the test derives that the whole text is pending.
  struct Case {
    const char* name;
    bool knowsSensitive;
    bool failsOtherwise;
    std::vector<std::vector<std::string>> calls;
    std::string message;
    std::string clipboard;
  } cases[] = {
      {"older wl-copy", false, false, {{"wl-copy", "--sensitive"}, {"wl-copy"}}, "Copied to clipboard", "juliet kilo"},
      {"older wl-copy that fails", false, true, {{"wl-copy", "--sensitive"}, {"wl-copy"}}, kClipboardFailure, ""},
      {"current wl-copy that fails", true, true, {{"wl-copy", "--sensitive"}}, kClipboardFailure, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one home, so the previous row's records, run count and control files have to
    // go first. Removing a file that is not there is no error.
    for (const char* f : {"wl-copy", "wl-copy.count", "wl-copy.nosensitive", "wl-copy.exit", "clipboard"})
      fs::remove(fs::path(home_.path("log")) / f);
    // The file has no content; its presence is the switch.
    if (!c.knowsSensitive) set("wl-copy.nosensitive", "");
    if (c.failsOtherwise) set("wl-copy.exit", "1");
    CopyOutcome out = copyText(ctx_, "juliet kilo");
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(out.pending, c.clipboard.empty() ? "juliet kilo" : "");
    std::vector<std::vector<std::string>> argvs;
    for (const auto& call : calls("wl-copy")) argvs.push_back(call.argv);
    EXPECT_EQ(argvs, c.calls);
    EXPECT_EQ(home_.read("log/clipboard"), c.clipboard);
  }
}

// The option needs a boundary on both sides, and a dash does not count as one: "--raw" is not
// found in "--raw-data" or "--no--raw". Spaces and tabs do count.
TEST(OptionListed, FindsWholeOptionsOnly) {
  EXPECT_TRUE(optionListed("  -r, --raw      RAW mode\n", "--raw"));
  EXPECT_TRUE(optionListed("\t    --sensitive\tHint\n", "--sensitive"));
  EXPECT_FALSE(optionListed("      --rawness   something else\n", "--raw"));
  EXPECT_FALSE(optionListed("      --raw-data  something else\n", "--raw"));
  EXPECT_FALSE(optionListed("      --no--raw   x\n", "--raw"));
  EXPECT_FALSE(optionListed("", "--raw"));
}

TEST_F(TypingTest, ClipboardOwnerLeftInTheBackgroundDoesNotHoldTheCopy) {
  // Like wl-copy, this one reads its input, leaves a helper running that
  // keeps the inherited descriptors, and exits at once.
  bin_.script("wl-copy", "/bin/cat > \"$VOXLET_STANDIN_LOG/clipboard\"\n/bin/sleep 4 &\nexit 0");
  // The helper holds the inherited descriptors for 4 s, longer than the 2 s clipboard deadline.
  // Waiting for them to close would turn this copy into a failure, so the exit of wl-copy itself
  // has to be enough.
  CopyOutcome out = copyText(ctx_, "text");
  EXPECT_EQ(out.message, "Copied to clipboard");
  EXPECT_EQ(out.pending, "");
  EXPECT_EQ(home_.read("log/clipboard"), "text");
}

}  // namespace
}  // namespace voxlet
