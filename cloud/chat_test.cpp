// Chat completions through both clients: the request body, and which
// replies count.
#include "cloud/chat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "testing/cloud_clients.h"

namespace voxlet {
namespace {

namespace vt = voxlet::testing;
using ::testing::ElementsAre;

using ChatTest = vt::CloudClientTest;

TEST(CloudChatRequestBody, MembersInTheServiceOrder) {
  EXPECT_EQ(chatRequestBody("Fix the text.", "hello <world> & \"quotes\"\n"),
            "{\"include_reasoning\":false,\"messages\":[{\"content\":\"Fix the text.\",\"role\":\"system\"},"
            "{\"content\":\"hello <world> & \\\"quotes\\\"\\n\",\"role\":\"user\"}],\"model\":\"openai/gpt-oss-20b\","
            "\"reasoning_effort\":\"low\",\"temperature\":0}");
  // Invalid UTF-8 is replaced rather than breaking the body.
  Result<Json> parsed = parseJson(chatRequestBody("a\xff", "b"));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value["messages"][0]["content"], "a\uFFFD");
}

TEST_P(ChatTest, ChatSendsTheBodyWithJsonHeaders) {
  cloud.answer("chat/completions", vt::Reply::chat("  Fixed text.\n "));
  Result<std::string> r = chat(groq, ctx, "Fix it.", "fixd text");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value, "Fixed text.");
  auto reqs = cloud.requests("chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/openai/v1/chat/completions");
  EXPECT_EQ(reqs[0].body, chatRequestBody("Fix it.", "fixd text"));
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer gsk_test");
  EXPECT_THAT(vt::lowerNames(reqs[0]), ElementsAre("authorization", "content-length", "content-type", "host"));
}

TEST_P(ChatTest, ChatRepliesCountOnlyWhenFinishedWithStop) {
  const std::string huge(2 * 1048576, 'c');
  struct Case {
    const char* what;
    vt::Reply reply;
    std::optional<std::string> want;  // nullopt: an error
  };
  const std::vector<Case> cases = {
      {"stop", vt::Reply::chat("\t Done. \n"), "Done."},
      {"empty content", vt::Reply::chat("   "), ""},
      {"cut off", vt::Reply::chat("Half a sen", "length"), std::nullopt},
      {"no finish reason", vt::Reply::raw("{\"choices\":[{\"message\":{\"content\":\"x\"}}]}"), std::nullopt},
      {"no choices", vt::Reply::raw("{\"choices\":[]}"), std::nullopt},
      {"no choices member", vt::Reply::raw("{\"id\":\"x\"}"), std::nullopt},
      {"invalid json", vt::Reply::raw("{\"choices\":[{"), std::nullopt},
      {"huge", vt::Reply::raw("{\"choices\":[{\"message\":{\"content\":\"" + huge + "\"},\"finish_reason\":\"stop\"}]}"),
       std::nullopt},
      {"status", vt::Reply::error(429), std::nullopt},
      {"members in other case",
       vt::Reply::raw("{\"Choices\":[{\"Message\":{\"Content\":\" ok \"},\"Finish_Reason\":\"stop\"}]}"), "ok"},
      {"first choice counts",
       vt::Reply::raw("{\"choices\":[{\"message\":{\"content\":\"a\"},\"finish_reason\":\"length\"},"
                      "{\"message\":{\"content\":\"b\"},\"finish_reason\":\"stop\"}]}"),
       std::nullopt},
      {"choices not a list", vt::Reply::raw("{\"choices\":{\"message\":\"x\"}}"), std::nullopt},
      {"content not text", vt::Reply::raw("{\"choices\":[{\"message\":{\"content\":7},\"finish_reason\":\"stop\"}]}"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud.answer("chat/completions", c.reply);
    Result<std::string> r = chat(groq, ctx, "Fix.", "text");
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.err.message();
      EXPECT_TRUE(r.value == *c.want) << r.value.substr(0, 60);
    } else {
      EXPECT_FALSE(r.ok()) << r.value.substr(0, 60);
      EXPECT_TRUE(r.value.empty()) << r.value.size() << " bytes";
    }
  }
  cloud.answer("chat/completions", vt::Reply::error(429));
  EXPECT_EQ(chat(groq, ctx, "Fix.", "text").err.message(), "Groq HTTP 429");
}

TEST_P(ChatTest, QueuedAnswersComeBeforeTheStandingOne) {
  cloud.answer("chat/completions", vt::Reply::chat("standing"));
  cloud.queue("chat/completions", vt::Reply::error(503));
  cloud.queue("chat/completions", vt::Reply::chat("second"));
  EXPECT_EQ(chat(groq, ctx, "Fix.", "a").err.message(), "Groq HTTP 503");
  EXPECT_EQ(chat(groq, ctx, "Fix.", "b").value, "second");
  EXPECT_EQ(chat(groq, ctx, "Fix.", "c").value, "standing");
}

INSTANTIATE_TEST_SUITE_P(Clients, ChatTest, vt::kCloudClients, vt::cloudClientName);

}  // namespace
}  // namespace voxlet
