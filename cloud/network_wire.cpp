/*
 * Packs and unpacks the two messages that cross a request's socket, as fixed-width integers copied
 * raw and texts behind a u32 length. The daemon encodes a request and decodes the answer; the
 * helper does the reverse. Fields carry no tags, so an encoder and its decoder must keep the same
 * order and widths. Both decoders read through Reader, which notes a short read instead of running
 * past the end.
 */
#include "cloud/network_wire.h"

#include <cstring>

namespace voxlet {

namespace {

constexpr uint8_t kRoot = 1;
constexpr uint8_t kHead = 2;
constexpr uint8_t kNoteSending = 4;  // the caller waits for kHelperSending
// Mark, outcome, status, over-limit flag and payload length: 15 bytes, the length in the last
// four, from offset 11.
constexpr size_t kAnswerHead = 1 + 1 + 8 + 1 + 4;

template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void putText(std::string& out, std::string_view text) {
  put<uint32_t>(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

// Once a read runs short, ok stays false even if a later, smaller read fits, so a caller can read
// several fields in a row and check it once.
struct Reader {
  std::string_view in;
  bool ok = true;

  template <typename T>
  T get() {
    T value{};
    if (in.size() < sizeof value) {
      ok = false;
      return value;
    }
    std::memcpy(&value, in.data(), sizeof value);
    in.remove_prefix(sizeof value);
    return value;
  }

  std::string text() {
    uint32_t n = get<uint32_t>();
    if (!ok || in.size() < n) {
      ok = false;
      return "";
    }
    std::string s(in.substr(0, n));
    in.remove_prefix(n);
    return s;
  }
};

}  // namespace

std::string encodeHelperRequest(const HttpClient::Request& req, int64_t overallMs, int64_t leftMs,
                                bool noteSending) {
  size_t size = 4 + 1 + 8 + 8 + 4 + req.base.size() + 4 + req.path.size() + 4 + 8;
  for (const auto& h : req.headers) size += 4 + h.size();
  // The head holds the key: sized once, so no copy is left behind by a
  // reallocation.
  std::string head;
  head.reserve(size);
  put<uint32_t>(head, static_cast<uint32_t>(size - 4));
  put<uint8_t>(head, static_cast<uint8_t>((req.root ? kRoot : 0) | (req.head ? kHead : 0) |
                                          (noteSending ? kNoteSending : 0)));
  put<int64_t>(head, overallMs);
  put<int64_t>(head, leftMs);
  putText(head, req.base);
  putText(head, req.path);
  put<uint32_t>(head, static_cast<uint32_t>(req.headers.size()));
  for (const auto& h : req.headers) putText(head, h);
  // The daemon sends no body for HEAD; a nonzero length would leave the helper waiting for one.
  put<uint64_t>(head, req.head ? 0 : req.body.size());
  return head;
}

bool decodeHelperRequest(std::string_view head, HelperRequest& out) {
  Reader r{head};
  auto flags = r.get<uint8_t>();
  out.overallMs = r.get<int64_t>();
  out.leftMs = r.get<int64_t>();
  out.req.base = r.text();
  out.req.path = r.text();
  auto lines = r.get<uint32_t>();
  // Each line takes at least its four length bytes, so a count above a quarter of the head cannot
  // be true and reserves nothing; the loop then stops at the first line that doesn't fit.
  if (r.ok && lines <= head.size() / 4) out.req.headers.reserve(lines);
  for (uint32_t i = 0; r.ok && i < lines; ++i) out.req.headers.push_back(r.text());
  out.bodySize = r.get<uint64_t>();
  out.req.root = flags & kRoot;
  out.req.head = flags & kHead;
  out.noteSending = flags & kNoteSending;
  return r.ok && r.in.empty() && out.overallMs >= 0 && out.bodySize <= kMaxHelperBody;
}

std::string encodeHelperAnswer(HelperOutcome outcome, long status, bool overLimit, std::string_view payload) {
  std::string out;
  out.reserve(kAnswerHead + payload.size());
  put<char>(out, kHelperAnswer);
  put<uint8_t>(out, outcome);
  put<int64_t>(out, status);
  put<uint8_t>(out, overLimit ? 1 : 0);
  putText(out, payload);
  return out;
}

int decodeHelperAnswer(std::string_view in, HelperAnswer& out) {
  if (in.size() < kAnswerHead) return 0;
  uint32_t len;
  std::memcpy(&len, in.data() + kAnswerHead - 4, 4);
  // Judged from the fixed head alone, before waiting for a payload that may never come.
  if (in[0] != kHelperAnswer || len > kBodyLimit + 1) return -1;
  if (in.size() < kAnswerHead + len) return 0;
  Reader r{in.substr(1)};
  out.outcome = static_cast<HelperOutcome>(r.get<uint8_t>());
  out.status = static_cast<long>(r.get<int64_t>());
  out.overLimit = r.get<uint8_t>() != 0;
  out.payload = r.text();
  return 1;
}

}  // namespace voxlet
