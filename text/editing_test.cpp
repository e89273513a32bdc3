/*
 * Checks the editing policy against a fake chat service: which transcripts cause a request, the
 * exact messages it carries, and the text and flag that come back. Tests on the EditingTest
 * fixture write settings and choose the service's reply, then call format(), edit() or document()
 * and compare both the result and the recorded requests. Settings and reply must be in place
 * before the call, and a test that counts requests more than once clears the earlier ones in
 * between. The guard acceptable() is a plain function of two texts, so its table runs without the
 * fixture.
 */
#include "text/editing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/fake_cloud.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::Reply;
using testing::TempHome;

// The same key selects the faked reply and filters the recorded requests, so a test that arms an
// answer and one that counts requests look at the same endpoint.
constexpr const char* kChat = "chat/completions";

// A home with settings files and a fake cloud that records chat requests.
struct EditingTest : ::testing::Test {
  // GoogleTest builds a new fixture for each test, so settings and recorded requests do not carry
  // over between tests, only between the rows of one table. Members are constructed in this order
  // and destroyed in reverse, so the home outlives the client.
  TempHome home;
  FakeCloud cloud;
  // The 15000 ms given here exceed both kEditDeadline (1350 ms) and the 2500 ms delay of the slow
  // reply, so this value cannot be what ends the deadline test early.
  Groq g = newGroq("gsk_test", std::chrono::milliseconds(15000));
  Ctx ctx = Context::background();

  // The policy reads "mode" afresh on each call, so a change takes effect on the next call and the
  // same client can be used for a whole table.
  void setMode(const std::string& mode) { home.setSetting("mode", mode); }

  // Returns the requests by value; callers must keep the result in a variable while they hold
  // references into it, as expectOneRequest() does.
  std::vector<testing::RecordedRequest> chats() const { return cloud.requests(kChat); }

  // The chat request's system and user messages; fails the test unless there
  // was exactly one well-formed request.
  void expectOneRequest(std::string_view instruction, const std::string& user, const std::string& where,
                        std::string_view addition = "") {
    // A failing ASSERT returns from this helper only, and the calling test goes on with its next
    // row. That is why each message carries `where`.
    auto reqs = chats();
    // The count is asserted before reqs[0] is touched, since indexing an empty vector would be
    // undefined behaviour.
    ASSERT_EQ(reqs.size(), 1u) << where;
    const Json& messages = reqs[0].json["messages"];
    ASSERT_TRUE(messages.is_array()) << where;
    ASSERT_EQ(messages.size(), 2u) << where;
    EXPECT_EQ(messages[0]["role"], "system") << where;
    // The parts are joined without a separator: kEditorPrompt ends with a space and kMixAddition
    // begins with one. Comparing the whole string also proves that nothing else was added, for
    // example the language addition when `addition` is empty.
    EXPECT_EQ(messages[0]["content"].get<std::string>(),
              std::string(kEditorPrompt) + std::string(instruction) + std::string(addition))
        << where;
    EXPECT_EQ(messages[1]["role"], "user") << where;
    EXPECT_EQ(messages[1]["content"].get<std::string>(), user) << where;
  }
};

// Every mode and kind of app label, with which chat request (if any) each
// input sends and what comes back.
TEST_F(EditingTest, FormatPolicyTable) {
  // One macro serves the whole table. Rows with "sig", "Sig." and "sig!" show that case and a
  // closing mark do not stop the match, while "um git hub. sig" shows that a verbatim text is not
  // expanded.
  home.setSetting("snippets.txt", "sig=Kind regards");
  struct Row {
    const char* mode;
    const char* app;
    std::string input;
    std::string answer;            // the chat answer; empty: the service fails (500)
    std::string_view instruction;  // empty: no chat request may be sent
    std::string sent;              // the user message, when it is not the input
    // For a failed edit this is the locally shaped text, which depends on the path taken: the same
    // "git hub" stays as spoken after a failed prompt edit but becomes "GitHub" after a failed
    // "clean" edit.
    std::string want;
    bool ok;
  } rows[] = {
      // "verbatim": exactly as recognised, whatever the label.
      {"verbatim", "kitty", "um git hub. sig", "", "", "", "um git hub. sig", true},
      {"verbatim", "Prompt", "please fix it.", "", "", "", "please fix it.", true},
      {"verbatim", "firefox", "sig", "", "", "", "sig", true},
      {"verbatim", "WhatsApp", "ok see you at 5", "", "", "", "ok see you at 5", true},

      // Empty or "auto" mode.
      {"", "kitty", "um git hub.Can sig", "", "", "", "um git hub.Can sig", true},
      {"auto", "foot", "sig", "", "", "", "sig", true},
      {"", "Prompt", "please fix the login test.", "", "", "", "Please fix the login test.", true},
      {"", "Prompt", "explain how the parser handles quotes", "Explain how the parser handles quotes.",
       kPromptInstruction, "", "Explain how the parser handles quotes.", true},
      {"", "Prompt", "explain how git hub handles quotes", "Explain how git hub handles quotes.",
       kPromptInstruction, "", "Explain how GitHub handles quotes.", true},
      {"", "Prompt", "explain how git hub handles quotes", "", kPromptInstruction, "",
       "explain how git hub handles quotes", false},  // no vocabulary after a failed prompt edit
      {"", "Prompt", "explain the quoting rules", "Explain the `quoting` rules.", kPromptInstruction, "",
       "explain the quoting rules", false},
      {"", "Prompt", "explain the quoting rules", "Explain the $quoting rules.", kPromptInstruction, "",
       "explain the quoting rules", false},
      {"", "Prompt", "explain the quoting rules", "Explain the quoting rules / escapes.", kPromptInstruction, "",
       "Explain the quoting rules / escapes.", true},  // "/" may appear in an edited prompt
      {"", "Prompt", "explain src/main.cpp", "", "", "", "explain src/main.cpp", true},
      {"", "Prompt", "explain the flag --force to me", "", "", "", "explain the flag --force to me", true},
      {"auto", "Prompt", "sig!", "", "", "", "Kind regards", true},
      {"", "firefox", "Thanks for the update.", "", "", "", "Thanks for the update.", true},
      {"", "firefox", "um thanks git hub", "", "", "", "thanks GitHub", true},
      {"", "firefox", "We shipped the new version yesterday.", "", "", "",
       "We shipped the new version yesterday.", true},
      {"", "firefox", "We shipped the new build yesterday.", "We shipped the new build yesterday.",
       kPlainInstruction, "", "We shipped the new build yesterday.", true},  // "build" marks a request
      {"", "firefox", "um so I think we should move the meeting to Friday",
       "So we should move the meeting to Friday.", kPlainInstruction, "",
       "So we should move the meeting to Friday.", true},
      {"", "firefox", "um so I think we should move the meeting to Friday", "", kPlainInstruction, "",
       "so I think we should move the meeting to Friday", false},
      {"", "firefox", "send it, no wait, keep it", "Keep it.", kPlainInstruction, "", "Keep it.", true},
      {"", "firefox", "We need to fix the build today.", "We need to fix the build today.", kPlainInstruction,
       "", "We need to fix the build today.", true},  // a request marker
      {"", "firefox", "It works.Can we ship the release tonight", "It works. Can we ship the release tonight?",
       kPlainInstruction, "It works. Can we ship the release tonight",
       "It works. Can we ship the release tonight?", true},
      {"", "firefox", "um, uh,", "", "", "", "", true},
      {"", "WhatsApp", "ok see you at 5", "Ok, see you at 5.", kChatInstruction, "", "Ok, see you at 5.", true},
      {"", "Slack", "ok", "Ok.", kChatInstruction, "", "Ok.", true},
      {"", "Thunderbird", "thanks for the update.", "Thanks for the update.", kMailInstruction, "",
       "Thanks for the update.", true},
      {"", "firefox", "Sig.", "", "", "", "Kind regards", true},

      // "prompt" mode.
      {"prompt", "kitty", "make the build faster", "Make the build faster.", kPromptInstruction, "",
       "Make the build faster.", true},
      {"prompt", "kitty", "run ls -la", "Run ls -la.", kPromptInstruction, "", "Run ls -la.", true},
      {"prompt", "kitty", "git commit --amend", "", "", "", "git commit --amend", true},
      {"prompt", "kitty", "cat /etc/hosts", "", "", "", "cat /etc/hosts", true},
      {"prompt", "kitty", "sig", "Sig.", kPromptInstruction, "", "Sig.", true},  // no macro for terminals
      {"prompt", "kitty", "It works!Can you", "It works! Can you?", kPromptInstruction, "It works!Can you",
       "It works! Can you?", true},  // no spacing for terminals
      {"prompt", "kitty", "It works.Can you", "It works. Can you?", kPromptInstruction, "", "It works.Can you",
       false},  // the token "works.Can" was lost
      {"prompt", "firefox", "sig", "", "", "", "Kind regards", true},
      {"prompt", "firefox", "please fix the login test.", "Please fix the login test.", kPromptInstruction, "",
       "Please fix the login test.", true},  // no quick request outside "auto"
      {"prompt", "WhatsApp", "It works!Can you", "It works! Can you?", kPromptInstruction, "It works! Can you",
       "It works! Can you?", true},

      // A mode with an instruction of its own.
      {"clean", "kitty", "um um git hub", "", "", "", "um um git hub", true},
      {"clean", "firefox", "so so we ship on git hub", "So we ship on git hub.", kCleanInstruction, "",
       "So we ship on GitHub.", true},
      {"clean", "firefox", "so so we ship on git hub", "", kCleanInstruction, "", "so so we ship on GitHub",
       false},
      {"casual", "Prompt", "thanks", "Thanks!", kCasualInstruction, "", "Thanks!", true},
      {"formal", "WhatsApp", "thanks", "Thank you.", kFormalInstruction, "", "Thank you.", true},
      {"formal", "firefox", "sig", "", "", "", "Kind regards", true},
      {"formal", "firefox", "please fix it.", "Please fix it.", kFormalInstruction, "", "Please fix it.", true},

      // Any other mode value: polish, also for the label "Prompt".
      {"fancy", "kitty", "um git hub", "", "", "", "um git hub", true},
      {"fancy", "Prompt", "please move the meeting to Friday afternoon", "Please move the meeting to Friday.",
       kPlainInstruction, "", "Please move the meeting to Friday.", true},
      {"fancy", "Prompt", "fix it.", "", "", "", "fix it.", true},
      {"Verbatim", "firefox", "please fix it.", "", "", "", "please fix it.", true},
  };
  // Rows run in order on one home and one fake service, so each row sets its mode and reply again
  // and does not rely on the row before.
  for (const auto& r : rows) {
    std::string where = std::string("mode \"") + r.mode + "\", app \"" + r.app + "\", input \"" + r.input + "\"";
    setMode(r.mode);
    // Without this, requests of earlier rows would still be counted, and both the "no request" and
    // the "exactly one" checks below would fail.
    cloud.clear();
    // Rows that expect no request get the 500 as well; for them it is never used, because the
    // policy answers locally.
    cloud.answer(kChat, r.answer.empty() ? Reply::error(500) : Reply::chat(r.answer));
    Shaped got = format(g, ctx, r.input, r.app);
    EXPECT_EQ(got.text, r.want) << where;
    EXPECT_EQ(got.ok, r.ok) << where;
    if (r.instruction.empty()) {
      EXPECT_TRUE(chats().empty()) << where;
    } else {
      expectOneRequest(r.instruction, r.sent.empty() ? r.input : r.sent, where);
    }
  }
}

TEST_F(EditingTest, MixedLanguageAddsItsInstruction) {
  home.setSetting("language", "mix");
  cloud.answer(kChat, Reply::chat("Nalla irukku, ship it today."));
  // Calls edit() directly, so neither the mode nor an app label decides whether the request is
  // sent or which instruction it carries.
  Shaped got = edit(g, ctx, "nalla irukku ship it today", kPlainInstruction);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.text, "Nalla irukku, ship it today.");
  expectOneRequest(kPlainInstruction, "nalla irukku ship it today", "mix", kMixAddition);

  home.setSetting("language", "en");
  // Drops the request of the "mix" half, since expectOneRequest() accepts exactly one.
  cloud.clear();
  // The result is ignored; only the request matters here, and it must end with the plain
  // instruction and no language addition.
  edit(g, ctx, "ship it today", kPlainInstruction);
  expectOneRequest(kPlainInstruction, "ship it today", "en");
}

TEST_F(EditingTest, BadAnswersFallBackToTheTranscript) {
  // This text is 39 bytes, so the guard allows answers from 13 up to 2 × 39 + 16 = 94 bytes. The
  // "too long" row has 39 + 1 + 39 + 19 = 98. The "cut off" and "no finish reason" answers have 21
  // bytes and would pass on length, so it is their finish reason that must reject them.
  const std::string text = "so we should move the meeting to Friday";
  // 2 << 20 is 2,097,152 bytes, far beyond the 94 the guard allows for this transcript.
  std::string huge(2 << 20, 'x');
  struct Row {
    const char* what;
    Reply reply;
  } rows[] = {
      {"no choices", Reply::raw(R"({"choices":[]})")},
      {"no choices member", Reply::raw(R"({"id":"x"})")},
      {"cut off", Reply::chat("So we should move the", "length")},
      {"no finish reason", Reply::raw(R"({"choices":[{"message":{"content":"So we should move it."}}]})")},
      {"newline inside", Reply::chat("So we should move\nthe meeting to Friday.")},
      {"empty content", Reply::chat("   ")},
      {"too long", Reply::chat(text + " " + text + " and also on Monday")},
      {"huge", Reply::chat(huge)},
      {"invalid JSON", Reply::raw("{\"choices\": [")},
      {"not JSON", Reply::raw("<html>busy</html>")},
      {"wrong type", Reply::raw(R"({"choices":[{"message":{"content":5},"finish_reason":"stop"}]})")},
      {"status 401", Reply::error(401)},
      {"status 500", Reply::error(500)},
  };
  for (const auto& r : rows) {
    cloud.clear();
    cloud.answer(kChat, r.reply);
    Shaped got = edit(g, ctx, text, kPlainInstruction);
    EXPECT_FALSE(got.ok) << r.what;
    EXPECT_EQ(got.text, text) << r.what;
    // Exactly one request, even after a 500 or a broken body, shows that a failed edit is not
    // tried again.
    EXPECT_EQ(chats().size(), 1u) << r.what;
  }
  // The answer's outer white space is trimmed and the rest cleaned.
  cloud.answer(kChat, Reply::chat("\n  So we should move the\tmeeting to Friday.  \n"));
  // The outer line breaks are trimmed before the guard asks for a single line, and the inner tab
  // comes back as a space. The "newline inside" row above has the same words but is rejected,
  // because its break is in the middle.
  Shaped got = edit(g, ctx, text, kPlainInstruction);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.text, "So we should move the meeting to Friday.");
}

TEST_F(EditingTest, CloudSwitchedOffSendsNothing) {
  // A usable answer is ready, so a request sent by mistake would succeed and show up as a true
  // flag as well as in the request list.
  cloud.answer(kChat, Reply::chat("Move the meeting to Friday, please."));
  home.setSetting("engine", "offline");
  // The text is long, has no full stop and contains "please", so an edit is wanted. That makes the
  // flag false when none can be had, though the filler is still dropped locally.
  Shaped got = format(g, ctx, "um please move the meeting to Friday", "firefox");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.text, "please move the meeting to Friday");
  EXPECT_TRUE(chats().empty());

  // The engine is switched back on so that the empty key is the only thing left to stop the second
  // call.
  home.setSetting("engine", "groq");
  got = format(g.withKey(""), ctx, "um please move the meeting to Friday", "firefox");
  EXPECT_FALSE(got.ok);
  EXPECT_TRUE(chats().empty());
}

TEST_F(EditingTest, AnEditArrivingAfterTheDeadlineIsDropped) {
  Reply slow = Reply::chat("Move the meeting to Friday, please.");
  // The delay must stay above kEditDeadline for the answer to be late. The gap of 1150 ms is also
  // the room a slow machine has before the upper bound on `took` fails.
  slow.delay = 2500ms;
  cloud.answer(kChat, slow);
  auto start = SteadyClock::now();
  Shaped got = format(g, ctx, "um please move the meeting to Friday", "firefox");
  auto took = SteadyClock::now() - start;
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.text, "please move the meeting to Friday");
  // Shows that the request did go out, so the false flag comes from the late answer and not from a
  // policy that chose to send nothing.
  EXPECT_EQ(chats().size(), 1u);
  // The call gave up at its deadline instead of waiting for the answer.
  EXPECT_GE(took, kEditDeadline);
  EXPECT_LT(took, slow.delay);
}

// Asked about nothing, a chat model makes words up, and a short invention
// would pass the guard; a blank transcript is never sent.
TEST_F(EditingTest, BlankTextsAreNeverSent) {
  // "Hello." has 6 bytes, and the length limit for a one-space text is 2 × 1 + 16 = 18, so the
  // guard alone would let it through.
  cloud.answer(kChat, Reply::chat("Hello."));
  // These modes reach edit() by different routes: prompt editing, which also covers the terminal
  // "kitty", a mode's own instruction, and polish() or prompt editing by label for the empty mode.
  for (const char* mode : {"prompt", "clean", "formal", ""}) {
    setMode(mode);
    for (const char* app : {"Prompt", "WhatsApp", "kitty"}) {
      Shaped got = format(g, ctx, " ", app);
      // Both forms are right: edit() hands white space back unchanged, while a path that strips
      // fillers may leave an empty text.
      EXPECT_TRUE(got.text == " " || got.text.empty()) << mode << " " << app << ": " << got.text;
      EXPECT_TRUE(got.ok) << mode << " " << app;
    }
  }
  Shaped got = edit(g, ctx, "", kPromptInstruction);
  EXPECT_EQ(got.text, "");
  EXPECT_TRUE(got.ok);
  // Nothing is cleared in the loops, so this single check covers all twelve format() calls and the
  // direct edit() call.
  EXPECT_TRUE(chats().empty());
}

TEST_F(EditingTest, ACancelledCallerSendsNoEditThrough) {
  cloud.answer(kChat, Reply::chat("Move the meeting to Friday, please."));
  // The cancelled context is a child, so the fixture's own ctx stays usable. It is cancelled
  // before the call, which tests the case where the caller gave up before the edit began.
  Ctx cancelled = Context::withCancel(ctx);
  cancelled->cancel();
  Shaped got = edit(g, cancelled, "please move the meeting to Friday", kPlainInstruction);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.text, "please move the meeting to Friday");
  EXPECT_TRUE(chats().empty());  // nothing was sent
}

TEST(Acceptable, GuardsNumbersNegationsTokensAndLength) {
  // A spoken correction replaces a number only when it follows directly: "5, no wait, 6" leaves
  // just 6, but "5 files, no wait, 6" keeps both, so an answer with 6 alone is refused. Negations
  // are compared by count, which is why "don't" may become "do not" (one each) but "no, take the
  // blue one" may not lose its "no".
  struct Row {
    // The length rows work out as follows. "short" allows 26 bytes, so the 23-byte answer passes
    // and the 35-byte one fails. "This." has 5 bytes against a third of 44 and fails, while "Ok."
    // passes with 3 against a third of 41 because "scratch that" marks a self-correction. "Hello
    // there.\\nHow are you?" is within its limit and fails only for its line break.
    std::string before, after;
    bool want;
  } rows[] = {
      // Numbers, with spoken corrections applied to the transcript.
      {"send 5, no wait, 6 files", "Send 6 files.", true},
      {"send 5, no wait, 6 files", "Send 5 files.", false},
      {"send 5 files, no wait, 6 files", "Send 6 files.", false},
      {"send 5 files, no wait, 6 files", "Send 5 files, no wait, 6 files.", true},
      {"meet at 3 i mean 4", "Meet at 4.", true},
      {"pay 1,500.25 euros", "Pay 1,500.25 euros.", true},
      {"pay 1,500 euros", "Pay 1500 euros.", false},
      {"call me at 5 or 6", "Call me at 6 or 5.", false},  // order counts
      {"call 911", "Call nine one one.", false},
      // Negations; "no wait" is never one.
      {"I don't want the red one", "I want the red one.", false},
      {"I don't want the red one", "I do not want the red one.", true},
      {"I don\u2019t want the red one", "I don't want the red one.", true},
      {"never without a test", "Never without a test.", true},
      {"take the red one, no wait, the blue one", "Take the blue one.", true},
      {"no, take the blue one", "Take the blue one.", false},
      // Technical tokens.
      {"open config.yaml in vim", "Open config.yml in Vim.", false},
      {"open config.yaml in vim", "Open config.yaml in Vim.", true},
      {"open config.yaml.", "Open config.yaml", true},  // trailing full stops do not count
      {"see https://x.org/a", "See https://x.org/b.", false},
      {"run it with --force", "Run it with force.", false},
      {"mail bob@example.com today", "Mail bob@example.com today.", true},
      {"edit ~/notes today", "Edit ~/notes today.", true},
      {"edit ~/notes today", "Edit the notes today.", false},
      {"use my_var here", "Use my_var here.", true},
      {"use my_var here", "Use myVar here.", false},
      // Length and shape.
      {"ok", "", false},
      {"hello there", "Hello there.\nHow are you?", false},
      {"short", "A much longer answer than the input", false},  // > 2 × 5 + 16
      {"short", "Short and sixteen more.", true},                // 2 × 5 + 16 = 26 bytes allowed
      {"this is a fairly long sentence about nothing", "This.", false},
      {"this is a long sentence, scratch that, ok", "Ok.", true},
  };
  for (const auto& r : rows) EXPECT_EQ(acceptable(r.before, r.after), r.want) << r.before << " -> " << r.after;
}

TEST_F(EditingTest, DocumentLaysOutSpokenStructureLocally) {
  // The expansion is itself spoken structure, so the "list" row shows that macros are expanded
  // before the layout is worked out.
  home.setSetting("snippets.txt", "list=first, eggs second, milk");
  struct Row {
    std::string input, answer;
    // Stated separately because an empty answer has two uses here: rows that send nothing, and the
    // row whose request fails with a 500.
    bool sends;
    std::string want;
    bool ok;
  } rows[] = {
      {"first, eggs. second, milk.", "", false, "\u2022 eggs.\n\u2022 milk.", true},
      {"first, git hub. second, type script.", "", false, "\u2022 GitHub.\n\u2022 TypeScript.", true},
      {"Dear team, new paragraph git hub is down", "", false, "Dear team\n\nGitHub is down", true},
      {"list", "", false, "\u2022 eggs\n\u2022 milk", true},  // the macro expansion is laid out
      {"so we should move the meeting to Friday", "So we should move the meeting to Friday.", true,
       "So we should move the meeting to Friday.", true},
      {"so we should move the meeting to Friday", "", true, "so we should move the meeting to Friday", false},
      {"Thanks for the update.", "", false, "Thanks for the update.", true},
  };
  for (const auto& r : rows) {
    cloud.clear();
    cloud.answer(kChat, r.answer.empty() ? Reply::error(500) : Reply::chat(r.answer));
    // The ordinals turn into bullets and vocabulary runs on each line: "first, git hub. second,
    // type script." gives one bullet with "GitHub." and one with "TypeScript.", without a request.
    Shaped got = document(g, ctx, r.input);
    EXPECT_EQ(got.text, r.want) << r.input;
    EXPECT_EQ(got.ok, r.ok) << r.input;
    if (r.sends) {
      // document() passes the label "editor", which is neither a chat nor a mail app, so the plain
      // instruction is expected.
      expectOneRequest(kPlainInstruction, r.input, r.input);
    } else {
      EXPECT_TRUE(chats().empty()) << r.input;
    }
  }

  // The same words gave two bullets in the first row; in "verbatim" mode even spoken layout is
  // left as recognised.
  setMode("verbatim");
  Shaped got = document(g, ctx, "first, eggs. second, milk.");
  EXPECT_EQ(got.text, "first, eggs. second, milk.");
  EXPECT_TRUE(got.ok);
  // There is no clear() after the loop, so this also relies on the last row sending nothing. A
  // sending row added at the end would need one before this block.
  EXPECT_TRUE(chats().empty());
}

}  // namespace
}  // namespace voxlet
