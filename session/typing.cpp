#include "session/typing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "base/process.h"
#include "base/unicode.h"

namespace voxlet {

namespace {

constexpr std::string_view kVirtualKeyboard = "ydotoold-virtual-device";
constexpr auto kHelpDeadline = std::chrono::milliseconds(1000);

std::atomic<int64_t> chunkDeadlineMs{5000};
std::atomic<int64_t> clipboardDeadlineMs{2000};

bool asciiByte(char c) { return static_cast<unsigned char>(c) <= 0x7F; }

// The length of the next chunk at the front of `rest` (not empty): whole
// characters up to kMaxChunkBytes, and with `splitKinds` only characters of
// the first one's kind (ASCII or not). Never less than one character; a byte
// that starts no valid sequence counts as a character of its own.
size_t chunkLength(std::string_view rest, bool splitKinds) {
  bool firstAscii = asciiByte(rest[0]);
  size_t n = 0;
  while (n < rest.size()) {
    size_t width = decodeRune(rest, n).width;
    if (n > 0 && n + width > kMaxChunkBytes) break;
    if (n > 0 && splitKinds && asciiByte(rest[n]) != firstAscii) break;
    n += width;
  }
  return n;
}

// Runs a program with `input`, and nothing else, on its standard input,
// bounded by `deadline` and `parent`. Its output is not read: a program
// that leaves a helper in the background holding its standard output (as a
// clipboard owner may) does not hold us up. Fine only when the whole input
// was written and the program exited with status 0 in time.
Error feed(const Ctx& parent, std::vector<std::string> argv, std::string_view input,
           std::chrono::milliseconds deadline) {
  Ctx ctx = Context::withTimeout(parent, deadline);
  Error err = [&] {
    auto started = Child::start(ctx, ProcessSpec(std::move(argv)), Child::Pipes{true, false});
    if (!started.ok()) return started.err;
    Child& child = *started.value;
    // Non-blocking, so that a program that never reads cannot hold the
    // write past the deadline.
    ::fcntl(child.stdinFd(), F_SETFL, O_NONBLOCK);
    Error written = writeWithin(child.stdinFd(), input, ctx->deadline().value_or(SteadyClock::now() + deadline));
    child.closeStdin();
    // The context's end kills the child, so this wait is bounded.
    Error exit = child.wait();
    if (Error ended = ctx->err()) return ended;
    if (exit) return exit;
    return written;
  }();
  ctx->cancel();
  return err;
}

std::string socketPath() {
  const char* configured = std::getenv("YDOTOOL_SOCKET");
  if (configured && *configured) return configured;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return std::string(runtime) + "/.ydotool_socket";
  return ".ydotool_socket";
}

// Whether the ydotool at `path` takes the options the typing call gives it
// (`type -d 1 -H 0 -f -`). Older releases (0.1.x, Debian 12's) spell them
// otherwise and answer ours with "unrecognised option" on standard error and
// exit status 0, having typed nothing. So ydotool is used only when its
// `type --help` lists the key delay, the key hold and the input file. The
// answer is kept per program file (path, inode and modification time); no answer
// in time counts as a refusal and is asked again next time.
bool takesOurTypeCall(const Ctx& ctx, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  using Key = std::tuple<std::string, dev_t, ino_t, int64_t>;
  static std::mutex mu;
  static std::map<Key, bool> known;
  const Key key{path, st.st_dev, st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  {
    std::lock_guard lock(mu);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  Ctx query = Context::withTimeout(ctx, kHelpDeadline);
  // Its usage may come on standard error.
  ProcessResult run = runProcess(query, ProcessSpec({"/bin/sh", "-c", "exec \"$0\" type --help 2>&1", path}));
  const bool answered = !query->err();
  query->cancel();
  if (!answered) return false;
  const bool takes = optionListed(run.output, "--key-delay") && optionListed(run.output, "--key-hold") &&
                     optionListed(run.output, "--file");
  std::lock_guard lock(mu);
  known[key] = takes;
  return takes;
}

}  // namespace

DeliveryDeadlines deliveryDeadlines() {
  DeliveryDeadlines d;
  d.chunk = std::chrono::milliseconds(chunkDeadlineMs.load());
  d.clipboard = std::chrono::milliseconds(clipboardDeadlineMs.load());
  return d;
}

void setDeliveryDeadlines(const DeliveryDeadlines& deadlines) {
  chunkDeadlineMs.store(deadlines.chunk.count());
  clipboardDeadlineMs.store(deadlines.clipboard.count());
}

std::string insert(const Ctx& ctx, std::string_view text, const Window& target) {
  // Nothing to type, or no window to type into: no program needs to run.
  if (text.empty() || target.address.empty()) return std::string(text);

  const bool keys = physicalKeys(ctx);
  const auto deadline = deliveryDeadlines().chunk;
  std::string_view rest = text;
  // A failed focus query gives the zero record, which never equals a target
  // with an address: typing stops rather than guessing.
  if (focus(ctx) != target) return std::string(rest);
  while (!rest.empty()) {
    if (ctx->done()) break;
    size_t n = chunkLength(rest, keys);
    std::string_view chunk = rest.substr(0, n);
    std::vector<std::string> argv;
    if (keys && asciiByte(chunk[0]))
      argv = {"ydotool", "type", "-d", "1", "-H", "0", "-f", "-"};
    else
      argv = {"wtype", "-"};
    // Part of a failed chunk may have reached the window; it still counts
    // as untyped, so nothing is ever reported typed that might not be.
    if (feed(ctx, std::move(argv), chunk, deadline)) break;
    // The focus is asked again once the chunk is in: a change that landed
    // while it was being typed sent part of it elsewhere, so the chunk counts
    // as untyped (typing a few characters twice beats losing them). The same
    // answer serves as the check before the next chunk.
    if (focus(ctx) != target) break;
    rest.remove_prefix(n);
  }
  return std::string(rest);
}

bool physicalKeys(const Ctx& ctx) {
  const std::string ydotool = lookPath("ydotool");
  if (ydotool.empty()) return false;
  struct stat st;
  if (::stat(socketPath().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  if (!takesOurTypeCall(ctx, ydotool)) return false;

  Ctx query = Context::withTimeout(ctx, compositorDeadline());
  ProcessResult run = runProcess(query, ProcessSpec({"hyprctl", "devices", "-j"}));
  query->cancel();
  if (run.err) return false;
  return usKeyboard(run.output);
}

bool usKeyboard(std::string_view devicesJson) {
  auto doc = parseJson(devicesJson);
  if (!doc.ok() || !doc.value.is_object()) return false;
  const Json* list = findMember(doc.value, "Keyboards");
  if (!list || !list->is_array()) return false;

  struct Keyboard {
    std::string name, layout, variant, active;
    bool capsLock = false;
  };
  // The whole list is decoded first: a malformed entry anywhere makes the
  // answer unknown, hence false.
  std::vector<Keyboard> keyboards;
  for (const Json& item : *list) {
    Keyboard k;
    if (!item.is_null()) {
      if (!item.is_object()) return false;
      if (readMember(item, "Name", k.name) || readMember(item, "Layout", k.layout) ||
          readMember(item, "Variant", k.variant) || readMember(item, "active_keymap", k.active) ||
          readMember(item, "CapsLock", k.capsLock))
        return false;
    }
    keyboards.push_back(std::move(k));
  }

  for (const Keyboard& k : keyboards) {
    if (k.name != kVirtualKeyboard) continue;
    // Only the first virtual keyboard counts.
    return k.layout == "us" && k.variant.empty() && k.active == "English (US)" && !k.capsLock;
  }
  return false;
}

CopyOutcome copyText(const Ctx& ctx, std::string_view text) {
  const auto deadline = deliveryDeadlines().clipboard;
  Error copied = feed(ctx, {"wl-copy", "--sensitive"}, text, deadline);
  // wl-clipboard 2.1.0 (Debian 12) and 2.2.1 reject --sensitive as unknown;
  // such a wl-copy gets the text without it. Any other failure stays one.
  if (copied && !ctx->done() && !knowsOption(ctx, "wl-copy", "--sensitive"))
    copied = feed(ctx, {"wl-copy"}, text, deadline);
  if (copied) return {std::string(text), "Clipboard unavailable. Retry with voxlet copy or paste within 60 seconds"};
  return {"", "Copied to clipboard"};
}

bool knowsOption(const Ctx& ctx, const std::string& program, std::string_view option) {
  if (lookPath(program).empty()) return true;
  Ctx query = Context::withTimeout(ctx, kHelpDeadline);
  // Some print their usage on standard error.
  ProcessResult run = runProcess(query, ProcessSpec({"/bin/sh", "-c", "exec \"$0\" --help 2>&1", program}));
  bool answered = !query->err() && !run.output.empty();
  query->cancel();
  if (!answered) return true;  // no answer: assume it does
  return optionListed(run.output, option);
}

bool optionListed(std::string_view help, std::string_view option) {
  for (size_t at = help.find(option); at != std::string_view::npos; at = help.find(option, at + 1)) {
    size_t end = at + option.size();
    bool startsWord = at == 0 || help[at - 1] == ' ' || help[at - 1] == '\t' || help[at - 1] == '\n' ||
                      help[at - 1] == ',' || help[at - 1] == '|';
    bool endsWord = end == help.size() || !(std::isalnum(static_cast<unsigned char>(help[end])) || help[end] == '-');
    if (startsWord && endsWord) return true;
  }
  return false;
}

}  // namespace voxlet
