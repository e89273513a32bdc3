#include "session/window.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>

#include "base/json.h"
#include "base/process.h"
#include "base/unicode.h"

namespace voxlet {

namespace {

std::atomic<int64_t> compositorDeadlineMs{500};

// The class prefix of WhatsApp installed as a Chromium web application.
constexpr std::string_view kWhatsAppWebAppPrefix = "chrome-hnpfjngllnobngcgfapefoaidbinmjnm-";

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Titles of coding agents and chat assistants, searched anywhere in a title.
const RE2& agentTitlePattern() {
  static const RE2* const pattern =
      new RE2(R"((?i)\b(codex|claude code|gemini cli|opencode|aider|chatgpt)\b)");
  return *pattern;
}

std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    // Cannot happen with a working libcrypto; a zero digest still keeps the
    // window comparable.
    digest.fill(0);
  }
  return digest;
}

}  // namespace

std::string Window::styleApp() const {
  if (route == "WhatsApp" || route == "Prompt") return route;
  return windowClass;
}

Window destination(std::string_view address, std::string_view windowClass, std::string_view title) {
  Window w;
  w.address = std::string(address);
  w.windowClass = std::string(windowClass);

  std::string lc = toLowerUtf8(windowClass);
  bool browser = contains(lc, "chrom") || contains(lc, "firefox") || contains(lc, "brave");
  // Only a browser's title is part of its identity: another tab is another
  // destination, while other windows keep theirs whatever their title does.
  if (browser) w.titleDigest = sha256(title);

  if (contains(lc, "whatsapp") || (lc.size() >= kWhatsAppWebAppPrefix.size() && lc.starts_with(kWhatsAppWebAppPrefix)) ||
      (browser && contains(toLowerUtf8(title), "whatsapp"))) {
    w.route = "WhatsApp";
  } else if (contains(lc, "t3code") || lc == "org.omarchy.agent" ||
             ((browser || terminal(lc)) && RE2::PartialMatch(title, agentTitlePattern()))) {
    w.route = "Prompt";
  } else if (terminal(lc)) {
    w.route = "Terminal";
  } else if (browser) {
    w.route = "Browser";
  } else {
    w.route = "App";
  }
  return w;
}

std::chrono::milliseconds compositorDeadline() { return std::chrono::milliseconds(compositorDeadlineMs.load()); }

void setCompositorDeadline(std::chrono::milliseconds deadline) { compositorDeadlineMs.store(deadline.count()); }

Window focus(const Ctx& ctx) {
  Ctx query = Context::withTimeout(ctx, compositorDeadline());
  // The exit status says nothing the output does not: a failed or timed-out
  // run leaves output that does not decode.
  ProcessResult run = runProcess(query, ProcessSpec({"hyprctl", "activewindow", "-j"}));
  query->cancel();

  return windowFromJson(run.output);
}

Window windowFromJson(std::string_view json) {
  auto doc = parseJson(json);
  if (!doc.ok() || !doc.value.is_object()) return Window{};
  std::string address, windowClass, title;
  int64_t pid = 0;
  if (readMember(doc.value, "Address", address) || readMember(doc.value, "Class", windowClass) ||
      readMember(doc.value, "Title", title) || readMember(doc.value, "PID", pid))
    return Window{};

  Window w = destination(address, windowClass, title);
  w.pid = pid;
  return w;
}

}  // namespace voxlet
