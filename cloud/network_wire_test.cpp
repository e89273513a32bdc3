// The network helper's wire format alone: what the daemon encodes the helper
// decodes to the same request, what the helper answers the daemon reads back,
// and anything cut short, run on or out of bounds is refused.
#include "cloud/network_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace voxlet {
namespace {

// The head without its length, as the helper reads it after that.
std::string headAfterLength(const std::string& encoded) {
  uint32_t length = 0;
  std::memcpy(&length, encoded.data(), sizeof length);
  // The prefix must count all that follows it, since the helper reads exactly that many bytes.
  EXPECT_EQ(length, encoded.size() - 4);
  return encoded.substr(4);
}

HttpClient::Request sampleRequest() {
  HttpClient::Request req;
  req.base = "http://127.0.0.1:8080/openai/v1/";
  req.path = "audio/transcriptions";
  req.headers = {"Authorization: Bearer gsk_test", "Content-Type: multipart/form-data; boundary=b", "Accept:"};
  req.body = "the body";
  return req;
}

TEST(NetworkWire, RequestsArriveAsSent) {
  struct Case {
    const char* what;
    bool root, head, noteSending;
    int64_t overallMs, leftMs;
    std::vector<std::string> headers;
    uint64_t bodySize;
  };
  const std::vector<Case> cases = {
      {"a post with a deadline, noting the send", false, false, true, 15000, 2500, sampleRequest().headers, 8},
      {"a post without a deadline", false, false, false, 15000, -1, sampleRequest().headers, 8},
      {"a head to the root carries no body", true, true, false, 0, 1500, {"Accept:"}, 0},
      {"no header lines at all", false, false, false, 1, 1, {}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpClient::Request req = sampleRequest();
    req.root = c.root;
    req.head = c.head;
    req.headers = c.headers;
    // A new one for each case: the decoder appends header lines to those already there.
    HelperRequest got;
    ASSERT_TRUE(decodeHelperRequest(headAfterLength(encodeHelperRequest(req, c.overallMs, c.leftMs, c.noteSending)),
                                    got));
    EXPECT_EQ(got.req.base, req.base);
    EXPECT_EQ(got.req.path, req.path);
    EXPECT_EQ(got.req.root, c.root);
    EXPECT_EQ(got.req.head, c.head);
    EXPECT_EQ(got.req.headers, c.headers);
    EXPECT_EQ(got.noteSending, c.noteSending);
    EXPECT_EQ(got.overallMs, c.overallMs);
    EXPECT_EQ(got.leftMs, c.leftMs);
    // The request's body stays set in every case, so the HEAD case shows that the encoder writes
    // length 0, not 8.
    EXPECT_EQ(got.bodySize, c.bodySize);
  }
}

TEST(NetworkWire, MalformedRequestsAreRefused) {
  const std::string head = headAfterLength(encodeHelperRequest(sampleRequest(), 15000, -1, false));
  HelperRequest got;
  // Every shorter prefix is tried, from nothing to one byte short, which cuts into the body
  // length, the final field.
  for (size_t cut = 0; cut < head.size(); ++cut) {
    got = HelperRequest{};
    EXPECT_FALSE(decodeHelperRequest(std::string_view(head).substr(0, cut), got)) << "cut at " << cut;
  }
  // Every field reads well here; only the check that nothing is left over refuses it.
  EXPECT_FALSE(decodeHelperRequest(head + "x", got)) << "a byte past the head";

  // A negative overall time-out, and a body beyond the helper's bound.
  EXPECT_FALSE(decodeHelperRequest(headAfterLength(encodeHelperRequest(sampleRequest(), -1, -1, false)), got));
  std::string huge = head;
  const uint64_t tooLong = kMaxHelperBody + 1;
  // The u64 body length is the head's last eight bytes; one past the bound is the smallest value
  // refused for its size.
  std::memcpy(huge.data() + huge.size() - 8, &tooLong, 8);
  EXPECT_FALSE(decodeHelperRequest(huge, got));

  // A header count far beyond the head: refused, and nothing is reserved
  // for it.
  std::string lines = headAfterLength(encodeHelperRequest(HttpClient::Request{}, 1, 1, false));
  const uint32_t many = 0xffffffff;
  // With no header lines the count sits just before the u64 body length, 12 bytes from the end.
  // The decoder takes the eight zero bytes of that length as two empty lines and fails on the
  // third, so only a few entries are stored.
  std::memcpy(lines.data() + lines.size() - 12, &many, 4);
  got = HelperRequest{};
  EXPECT_FALSE(decodeHelperRequest(lines, got));
  EXPECT_LT(got.req.headers.capacity(), 1024u);
}

TEST(NetworkWire, AnswersArriveAsSentAndOnlyWhenWhole) {
  struct Case {
    HelperOutcome outcome;
    long status;
    bool overLimit;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {kAnswered, 200, false, "{\"text\":\"hello\"}"},
      {kAnswered, 200, true, std::string(kBodyLimit + 1, 'x')},
      {kAnswered, 503, false, ""},
      {kFailed, 0, false, "couldn't connect to server"},
      {kPastDeadline, 0, false, "deadline exceeded"},
      {kCanceled, 0, false, "canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 30));
    const std::string wire = encodeHelperAnswer(c.outcome, c.status, c.overLimit, c.payload);
    HelperAnswer got;
    ASSERT_EQ(decodeHelperAnswer(wire, got), 1);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.overLimit, c.overLimit);
    EXPECT_TRUE(got.payload == c.payload);
    // Cut 14 is one byte short of the fixed head, 15 has the head but no payload, and the last
    // lacks the final byte; each must ask for more, not fail.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{14}, size_t{15}, wire.size() - 1}) {
      // An empty payload makes an answer of 15 bytes, so cut 15 would leave it whole.
      if (cut >= wire.size()) continue;
      EXPECT_EQ(decodeHelperAnswer(std::string_view(wire).substr(0, cut), got), 0) << "cut at " << cut;
    }
  }
}

TEST(NetworkWire, AnswersThatCanNeverBeWholeAreRefused) {
  HelperAnswer got;
  std::string wire = encodeHelperAnswer(kAnswered, 200, false, "{}");
  std::string unmarked = wire;
  unmarked[0] = kHelperSending;
  EXPECT_EQ(decodeHelperAnswer(unmarked, got), -1);

  // A payload longer than any body the helper passes on.
  std::string runaway = wire;
  const uint32_t tooLong = kBodyLimit + 2;
  // The payload length sits at offset 11, after 1 + 1 + 8 + 1 bytes. kBodyLimit + 2 is the
  // smallest length refused. It must give -1 although the payload is also incomplete: with 0 the
  // daemon would go on waiting for the rest.
  std::memcpy(runaway.data() + 11, &tooLong, 4);
  EXPECT_EQ(decodeHelperAnswer(runaway, got), -1);
}

}  // namespace
}  // namespace voxlet
