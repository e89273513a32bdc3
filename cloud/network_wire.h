// What travels over one request's socket between the daemon and its network
// helper (cloud/network.h). Both ends are this executable on this machine:
// values travel in its own byte order.
//
// A request: u32 length of the rest of the head; u8 flags; i64 the client's
// overall time-out in ms; i64 the context's time left in ms (-1: none);
// base and path as texts (u32 length, bytes); u32 number of header lines and
// each as a text; u64 body length; then the body.
//
// From the helper: kHelperSending once the body's first bytes are out (when
// asked for), then the answer: kHelperAnswer, u8 outcome, i64 status, u8
// over the limit, and the body (or the error's message) as a u32 length and
// bytes. The helper then closes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/http_client.h"

namespace voxlet {

inline constexpr char kHelperSending = 'S';
inline constexpr char kHelperAnswer = 'R';

// What the helper's attempt came to.
enum HelperOutcome : uint8_t { kAnswered, kFailed, kPastDeadline, kCanceled };

// The most the helper reads of a request.
inline constexpr uint32_t kMaxHelperHead = 1u << 20;
inline constexpr uint64_t kMaxHelperBody = 1ull << 30;
// The longest error message it passes back.
inline constexpr uint32_t kMaxHelperMessage = 1u << 16;

// A request's head, its length first; the body follows it on the socket
// (none for HEAD). Sized exactly, so it holds the one copy of the key that
// the caller wipes.
std::string encodeHelperRequest(const HttpClient::Request& req, int64_t overallMs, int64_t leftMs,
                                bool noteSending);

// A request's head as the helper reads it.
struct HelperRequest {
  HttpClient::Request req;  // its base, path, root, head and header lines
  int64_t overallMs = 0;
  int64_t leftMs = -1;  // -1: no deadline
  bool noteSending = false;
  uint64_t bodySize = 0;
};

// Decodes the head after its length: false when it is cut short, runs on,
// or names a negative time-out or a body over kMaxHelperBody. The header
// lines read so far are in `out` either way, for the caller to wipe.
bool decodeHelperRequest(std::string_view head, HelperRequest& out);

// The answer, kHelperAnswer first; `payload` is the body, or the error's
// message for an outcome other than kAnswered.
std::string encodeHelperAnswer(HelperOutcome outcome, long status, bool overLimit, std::string_view payload);

struct HelperAnswer {
  HelperOutcome outcome = kFailed;
  long status = 0;
  bool overLimit = false;
  std::string payload;
};

// Whether `in`, what has come after the kHelperSending notes, is a whole
// answer (then it is decoded into `out`). -1 when it can never be one (no
// answer mark, or a payload longer than any body), 0 while more must come,
// 1 when it is whole.
int decodeHelperAnswer(std::string_view in, HelperAnswer& out);

}  // namespace voxlet
