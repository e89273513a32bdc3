/*
 * Runs a Python program in a child process to find the focused text field of a window, and checks
 * from two such looks whether typed text arrived. inspect decides whether to run at all, bounds
 * the child by the shared deadline and passes its output to decodeProbe. matchesInsertion predicts
 * the second probe from the first and the typed text, while contextual works on strings alone. The
 * atomic deadline is the only state that changes here.
 */
#include "session/probe.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/unicode.h"
#include "store/settings.h"

extern const char kProbeProgram[];
extern const std::size_t kProbeProgram_size;

namespace voxlet {

namespace {

constexpr std::chrono::milliseconds kProbeDeadline{750};
std::atomic<int64_t> probeDeadlineMs{kProbeDeadline.count()};
constexpr size_t kMaxBefore = 4096;  // characters

// The last `n` code points of `s` (all of it when shorter); an invalid byte
// counts as one character, as everywhere else in the system.
std::string_view lastRunes(std::string_view s, size_t n) {
  // The result is a view into `s` and lives no longer than it does. For "héllo" and n = 2, three
  // of five code points are skipped, 1 + 2 + 1 bytes, so the view starts at byte 4.
  size_t total = runeCount(s);
  if (total <= n) return s;
  size_t skip = total - n;
  size_t pos = 0;
  for (size_t i = 0; i < skip; ++i) pos += decodeRune(s, pos).width;
  return s.substr(pos);
}

}  // namespace

std::optional<FieldProbe> decodeProbe(std::string_view output) {
  auto parsed = parseJson(output);
  if (!parsed.ok() || !parsed.value.is_object()) return std::nullopt;
  const Json& obj = parsed.value;
  FieldProbe probe;
  // An absent member keeps its default, so {} decodes to caret 0 with no text.
  if (readMember(obj, "blocked", probe.Blocked) || readMember(obj, "caret", probe.Caret) ||
      readMember(obj, "before", probe.Before))
    return std::nullopt;
  // A password field tells nothing about its content.
  if (probe.Blocked) return FieldProbe{true, 0, ""};
  return probe;
}

std::chrono::milliseconds probeDeadline() { return std::chrono::milliseconds(probeDeadlineMs.load()); }

void setProbeDeadline(std::chrono::milliseconds deadline) { probeDeadlineMs.store(deadline.count()); }

std::optional<FieldProbe> inspect(const Ctx& ctx, const Window& window) {
  if (window.pid <= 0 || terminal(window.windowClass)) return std::nullopt;
  if (setting("verify") != "on") return std::nullopt;

  // The explicit size means the program needs no terminating null.
  std::string program(kProbeProgram, kProbeProgram_size);
  Ctx probeCtx = Context::withTimeout(ctx, probeDeadline());
  ProcessResult run =
      runProcess(probeCtx, ProcessSpec({probeInterpreter(), "-I", "-c", program, std::to_string(window.pid)}));
  probeCtx->cancel();
  if (run.err) return std::nullopt;
  return decodeProbe(run.output);
}

std::string probeInterpreter() { return lookPath("python").empty() ? "python3" : "python"; }

std::string contextual(std::string_view before, std::string_view text) {
  if (before.empty() || text.empty()) return std::string(text);
  // Only one byte is looked at: the last byte of a multi-byte character matches none of these
  // cases, so "café" still gets its space.
  switch (before.back()) {
    case ' ':
    case '\n':
    case '(':
    case '[':
    case '{':
    case '/':
    case '@':
    case '-':
      return std::string(text);
    default:
      break;
  }
  switch (text.front()) {
    case '.':
    case ',':
    case '!':
    case '?':
    case ';':
    case ':':
    case ')':
    case ']':
    case '}':
      return std::string(text);
    default:
      break;
  }
  std::string spaced;
  spaced.reserve(text.size() + 1);
  spaced += ' ';
  spaced += text;
  return spaced;
}

bool matchesInsertion(const FieldProbe& first, const std::optional<FieldProbe>& second, std::string_view typed) {
  if (!second || second->Blocked) return false;
  // A forged caret near the end of the range must not wrap into a match.
  int64_t expected;
  if (__builtin_add_overflow(first.Caret, static_cast<int64_t>(runeCount(typed)), &expected)) return false;
  if (second->Caret != expected) return false;
  std::string joined = first.Before;
  joined += typed;
  // The joined text can outgrow what a probe reports, so it is cut to the same length before
  // comparing.
  return second->Before == lastRunes(joined, kMaxBefore);
}

}  // namespace voxlet
