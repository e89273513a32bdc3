#include "session/window.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>

#include "testing/harness.h"

namespace voxlet {
namespace {

using testing::StandIns;
using testing::TempHome;

// Writes the high half of a byte first, so 0x94 becomes "94" and 32 bytes give 64 characters, the
// usual way a SHA-256 is written.
std::string hex(const std::array<unsigned char, 32>& digest) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// An all-zero digest stands for "not filled". A browser window with an empty title does not count
// as such, since the hash of no bytes is not zero.
bool zeroDigest(const Window& w) { return w.titleDigest == std::array<unsigned char, 32>{}; }

struct RouteCase {
  const char* windowClass;
  const char* title;
  const char* route;
  bool browser;  // the title digest is filled
};

class DestinationTest : public ::testing::TestWithParam<RouteCase> {};

// Besides the route, each row checks that address and class come through unchanged, capitals
// included, and that pid stays 0 because destination is not given one.
TEST_P(DestinationTest, Route) {
  const RouteCase& c = GetParam();
  Window w = destination("0xabc", c.windowClass, c.title);
  EXPECT_EQ(w.route, c.route);
  EXPECT_EQ(w.address, "0xabc");
  EXPECT_EQ(w.windowClass, c.windowClass);
  EXPECT_EQ(w.pid, 0);
  EXPECT_EQ(!zeroDigest(w), c.browser);
}

// Many rows are near misses of a neighbour. The long chrome-… class is WhatsApp with "-Default"
// behind it but plain Browser without; "claude code" makes a terminal a Prompt, two spaces between
// the words do not; "org.omarchy.agent" must match whole, so "agent2" falls to App.
INSTANTIATE_TEST_SUITE_P(
    Routes, DestinationTest,
    ::testing::Values(
        RouteCase{"Google-chrome", "WhatsApp - Google Chrome", "WhatsApp", true},
        RouteCase{"brave-browser", "(3) whatsapp web", "WhatsApp", true},
        RouteCase{"chrome-hnpfjngllnobngcgfapefoaidbinmjnm-Default", "Chats", "WhatsApp", true},
        RouteCase{"chrome-hnpfjngllnobngcgfapefoaidbinmjnm", "Chats", "Browser", true},
        RouteCase{"WhatsApp-kitty", "chat", "WhatsApp", false},  // before the terminal rule
        RouteCase{"kitty", "WhatsApp notes", "Terminal", false},  // the title counts for browsers only
        RouteCase{"firefox", "ChatGPT - Mozilla Firefox", "Prompt", true},
        RouteCase{"firefox", "Inbox", "Browser", true},
        RouteCase{"kitty", "claude code ~/src", "Prompt", false},
        RouteCase{"kitty", "CLAUDE Code", "Prompt", false},
        RouteCase{"kitty", "claude  code", "Terminal", false},
        RouteCase{"kitty", "vim notes.txt", "Terminal", false},
        RouteCase{"Alacritty", "aider --model x", "Prompt", false},
        RouteCase{"foot", "opencode: fix tests", "Prompt", false},
        RouteCase{"com.mitchellh.ghostty", "gemini cli", "Prompt", false},
        // \b is an ASCII word boundary: '_' is a word character, 'é' is not.
        RouteCase{"foot", "my_codex", "Terminal", false},
        RouteCase{"foot", "codexcli", "Terminal", false},
        RouteCase{"foot", "écodex", "Prompt", false},
        RouteCase{"org.gnome.TextEditor", "codex", "App", false},
        RouteCase{"Slack", "ChatGPT", "App", false},
        RouteCase{"org.omarchy.agent", "", "Prompt", false},
        RouteCase{"ORG.Omarchy.AGENT", "", "Prompt", false},
        RouteCase{"org.omarchy.agent2", "", "App", false},
        RouteCase{"org.omarchy.agent-kitty", "", "Terminal", false},
        RouteCase{"dev.T3Code.app", "anything", "Prompt", false},
        RouteCase{"footer", "", "Terminal", false},
        RouteCase{"UXTerm", "", "Terminal", false},
        RouteCase{"Chromium", "Docs", "Browser", true},
        RouteCase{"", "", "App", false}));

// The second digest is the SHA-256 of zero bytes: an empty browser title is hashed like any other,
// not skipped.
TEST(DestinationDigestTest, IsTheSha256OfTheTitleForBrowsersOnly) {
  EXPECT_EQ(hex(destination("0x1", "firefox", "Inbox").titleDigest),
            "94835ea2fcf775cd77cb9c9cee01b5cbd9bc515467aab1215f48a5ade9ca5274");
  EXPECT_EQ(hex(destination("0x1", "firefox", "").titleDigest),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(zeroDigest(destination("0x1", "kitty", "Inbox")));
}

// Titles enter the comparison only through digest and route. For kitty, "vim a.txt" and "vim
// b.txt" both give Terminal and a zero digest, so they are equal; for firefox the digests differ.
TEST(DestinationEqualityTest, BrowserTitleIsIdentityTerminalTitleIsNot) {
  EXPECT_NE(destination("0x1", "firefox", "Inbox"), destination("0x1", "firefox", "Other tab"));
  EXPECT_EQ(destination("0x1", "firefox", "Inbox"), destination("0x1", "firefox", "Inbox"));
  EXPECT_EQ(destination("0x1", "kitty", "vim a.txt"), destination("0x1", "kitty", "vim b.txt"));
  // A title that changes the route changes the identity, terminal or not.
  EXPECT_NE(destination("0x1", "kitty", "vim"), destination("0x1", "kitty", "codex"));
  EXPECT_NE(destination("0x1", "kitty", "vim"), destination("0x2", "kitty", "vim"));
  // Copying a and changing pid alone shows that pid takes part in the comparison.
  Window a = destination("0x1", "kitty", "vim");
  Window b = a;
  b.pid = 7;
  EXPECT_NE(a, b);
}

// "FOOTER" matches because it contains "foot" once lower-cased; the space in "kit ty" breaks the
// match, and an empty label contains no terminal name.
TEST(TerminalTest, SubstringsOfTheLowerCasedLabel) {
  struct Case {
    const char* label;
    bool want;
  } cases[] = {
      {"foot", true},         {"FOOTER", true},     {"kitty", true},   {"GNOME-Terminal", true},
      {"Alacritty", true},    {"ghostty", true},    {"org.wezfurlong.wezterm", true},
      {"org.kde.Konsole", true}, {"UXTerm", true},  {"firefox", false}, {"kit ty", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal(c.label), c.want) << c.label;
}

TEST(StyleAppTest, RouteForWhatsAppAndPromptClassOtherwise) {
  EXPECT_EQ(destination("0x1", "kitty", "vim").styleApp(), "kitty");
  EXPECT_EQ(destination("0x1", "WhatsApp", "").styleApp(), "WhatsApp");
  EXPECT_EQ(destination("0x1", "Google-chrome", "WhatsApp").styleApp(), "WhatsApp");
  EXPECT_EQ(destination("0x1", "kitty", "codex").styleApp(), "Prompt");
  EXPECT_EQ(destination("0x1", "firefox", "Inbox").styleApp(), "firefox");
  EXPECT_EQ(destination("0x1", "Org.Gnome.Nautilus", "Home").styleApp(), "Org.Gnome.Nautilus");
  // Without a window there is no class, and "Clipboard" is not one of the two routes used as
  // labels, so the label is empty.
  Window clipboard;
  clipboard.route = "Clipboard";
  EXPECT_EQ(clipboard.styleApp(), "");
}

// focus, through the hyprctl stand-in.
class FocusTest : public ::testing::Test {
 protected:
  FocusTest() : bin_(home_) { bin_.install("hyprctl"); }
  void answer(const std::string& json) const { home_.write("log/hyprctl.window", json); }

  // Must stay declared before bin_: members are initialised in declaration order, and bin_ is
  // constructed from home_.
  TempHome home_;
  StandIns bin_;
  Ctx ctx_ = Context::background();
};

TEST_F(FocusTest, DecodesTheActiveWindow) {
  answer(R"({"address":"0x55d1c0","mapped":true,"workspace":{"id":1,"name":"1"},)"
         R"("class":"kitty","title":"vim notes.txt","pid":4242,"floating":false})"
         "\n");
  Window w = focus(ctx_);
  EXPECT_EQ(w.address, "0x55d1c0");
  EXPECT_EQ(w.windowClass, "kitty");
  EXPECT_EQ(w.pid, 4242);
  EXPECT_EQ(w.route, "Terminal");
  EXPECT_TRUE(zeroDigest(w));
  // Pins the exact command line, so a changed or additional argument fails here even if the reply
  // still decodes.
  EXPECT_EQ(bin_.log("hyprctl"), "[\"hyprctl\",\"activewindow\",\"-j\"]\n0\n\n");
}

TEST_F(FocusTest, MatchesMemberNamesWithoutCase) {
  answer(R"({"ADDRESS":"0x9","Class":"firefox","TITLE":"Inbox","Pid":7})");
  Window w = focus(ctx_);
  // destination leaves pid 0, so the expected 7 is set by hand before whole records are compared.
  Window want = destination("0x9", "firefox", "Inbox");
  want.pid = 7;
  EXPECT_EQ(w, want);
  // The equality above would also hold if both digests were empty; this makes sure that TITLE was
  // really read and hashed.
  EXPECT_FALSE(zeroDigest(w));
}

TEST_F(FocusTest, ExitStatusIsNotConsulted) {
  answer(R"({"address":"0x9","class":"kitty","title":"t","pid":3})");
  home_.write("log/hyprctl.exit", "1");
  EXPECT_EQ(focus(ctx_).address, "0x9");
}

// Not the zero record: the route is "App" here, while Window{} has an empty route.
TEST_F(FocusTest, EmptyObjectIsAnAppWithoutAddress) {
  answer("{}");
  Window w = focus(ctx_);
  EXPECT_EQ(w.address, "");
  EXPECT_EQ(w.windowClass, "");
  EXPECT_EQ(w.pid, 0);
  EXPECT_EQ(w.route, "App");
}

// One bad member discards the whole record, even when the address beside it is good. A fractional
// pid, a second object after the first and a missing closing brace count as undecodable too.
TEST_F(FocusTest, UndecodableOutputIsTheZeroRecord) {
  const char* outputs[] = {
      "",
      "Invalid\n",
      "[]",
      "null",
      R"({"address":"0x1","class":"kitty","pid":"12"})",
      R"({"address":5,"class":"kitty"})",
      R"({"address":"0x1","class":["kitty"]})",
      R"({"address":"0x1","class":"kitty","title":{}})",
      R"({"address":"0x1","class":"kitty","pid":1.5})",
      R"({"address":"0x1","class":"kitty"} {"address":"0x2"})",
      R"({"address":"0x1","class":"kitty")",
  };
  for (const char* out : outputs) {
    answer(out);
    EXPECT_EQ(focus(ctx_), Window{}) << out;
  }
}

TEST_F(FocusTest, MissingHyprctlIsTheZeroRecord) {
  bin_.isolate({});
  std::filesystem::remove(bin_.bin() + "/hyprctl");
  // A good reply is still provided, so the zero record can only be due to the missing program.
  answer(R"({"address":"0x1","class":"kitty"})");
  EXPECT_EQ(focus(ctx_), Window{});
}

TEST_F(FocusTest, CancelledCallerGetsTheZeroRecord) {
  answer(R"({"address":"0x1","class":"kitty"})");
  Ctx cancelled = Context::withCancel(ctx_);
  // Cancelled before focus is called, with a reply waiting that would otherwise decode to a kitty
  // window.
  cancelled->cancel();
  EXPECT_EQ(focus(cancelled), Window{});
}

}  // namespace
}  // namespace voxlet
