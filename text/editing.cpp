/*
 * Turns a finished transcript into the text to deliver, by local rules where they suffice and by a
 * language model otherwise. format() picks the path from the mode setting and the target app;
 * polish() and promptEdit() first look for a reason to skip the model. edit() makes the model
 * call, and acceptable() compares the answer with the input before it may be used. document() adds
 * line layout around format(). A false flag in Shaped means that a model edit was tried and not
 * used; the text beside it is then the local fallback.
 */
#include "text/editing.h"

#include <re2/re2.h>

#include <vector>

#include "base/terminal.h"
#include "base/text.h"
#include "base/unicode.h"
#include "cloud/chat.h"
#include "store/settings.h"
#include "text/layout.h"
#include "text/matches.h"
#include "text/vocabulary.h"

namespace voxlet {

namespace {

// Takes the commas and spaces after a filler with it, so "um, send it" becomes "send it".
const RE2& fillerPattern() {
  static const RE2 re(R"((?i)\b(?:um+|uh+|erm+|uhm+)\b[, ]*)");
  return re;
}

const RE2& requestMarkerPattern() {
  static const RE2 re(
      R"((?i)\b(please|can you|could you|would you|make sure|i want|i need|fix|implement|create|build|)"
      R"(explain|rewrite|should|must|do not|how do)\b)");
  return re;
}

const RE2& technicalTokenPattern() {
  static const RE2 re(R"((?i)(?:https?://|--|[/~][a-z_]|[a-z0-9_-]+[._][a-z0-9_-]+|[a-z0-9_-]+@)[^ ,!?;]*)");
  return re;
}

const RE2& numberPattern() {
  static const RE2 re(R"([0-9]+(?:[.,][0-9]+)*)");
  return re;
}

const RE2& numberCorrectionPattern() {
  static const RE2 re(
      R"((?i)\b[0-9]+(?:[.,][0-9]+)*[, ]+(?:no[, ]+wait|i mean|make that|scratch that|correction|)"
      R"(sorry[, ]+i meant)[, ]+([0-9]+(?:[.,][0-9]+)*)\b)");
  return re;
}

const RE2& noWaitPattern() {
  static const RE2 re(R"((?i)\bno[, ]+wait\b)");
  return re;
}

const RE2& negationPattern() {
  static const RE2 re("(?i)\\b(?:never|not|no|without)\\b|n['\u2019]t\\b");
  return re;
}

// Characters that mark a prompt as code or a command line: such a prompt is
// never sent for editing.
constexpr std::string_view kPromptCodeChars = "/\\`=$|{}[]<>_;&";
// Characters an edited prompt must not have gained (the set above without
// "/" and "_", which ordinary prose may hold).
constexpr std::string_view kEditedPromptCodeChars = "\\`=$|{}[]<>;&";

bool containsAny(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

bool autoMode(std::string_view mode) { return mode.empty() || mode == "auto"; }

bool endsSentence(std::string_view t) {
  return !t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == '?');
}

// The views point into text, which must outlive them.
std::vector<std::string_view> allMatches(const RE2& re, std::string_view text) {
  std::vector<std::string_view> out;
  forEachMatch(re, text, [&](const PatternMatch& m) {
    out.push_back(m.group(0));
    return true;
  });
  return out;
}

std::string_view trimTrailingStops(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

Shaped promptEdit(const Groq& g, const Ctx& ctx, const std::string& text) {
  // Flagged true although nothing was edited: leaving code alone is the intended result, not a
  // failure.
  if (containsAny(text, kPromptCodeChars) || text.find("--") != std::string::npos) return {text, true};
  Shaped edited = edit(g, ctx, text, kPromptInstruction);
  if (edited.ok && !containsAny(edited.text, kEditedPromptCodeChars)) return {vocabulary(edited.text), true};
  return {text, false};
}

}  // namespace

Shaped format(const Groq& g, const Ctx& ctx, std::string_view transcript, std::string_view app) {
  std::string mode = setting("mode");
  std::string text(transcript);
  if (mode == "verbatim") return {text, true};
  bool term = terminal(app);
  if (term && mode != "prompt") return {text, true};
  // Only prompt mode brings a terminal this far, and it skips snippets and spacing.
  if (!term) {
    if (TextMatch macro = snippet(text); macro.matched) return {macro.text, true};
    text = sentenceSpacing(text);
  }
  if (autoMode(mode)) {
    if (TextMatch quick = quickRequest(text); quick.matched) return {vocabulary(quick.text), true};
  }
  if (mode == "prompt" || (app == "Prompt" && autoMode(mode))) return promptEdit(g, ctx, text);

  // An unrecognised mode leaves this empty and ends in polish(), as auto does.
  std::string_view instruction;
  if (mode == "clean") instruction = kCleanInstruction;
  if (mode == "casual") instruction = kCasualInstruction;
  if (mode == "formal") instruction = kFormalInstruction;
  if (!instruction.empty()) {
    Shaped edited = edit(g, ctx, text, instruction);
    return {vocabulary(edited.text), edited.ok};
  }
  return polish(g, ctx, text, app);
}

Shaped polish(const Groq& g, const Ctx& ctx, std::string_view text, std::string_view app) {
  std::string a = toLowerUtf8(app);
  auto has = [&a](std::string_view s) { return a.find(s) != std::string::npos; };
  std::string_view instruction = kPlainInstruction;
  if (has("whatsapp") || has("slack") || has("discord") || has("telegram")) {
    instruction = kChatInstruction;
  } else if (has("mail") || has("thunderbird")) {
    instruction = kMailInstruction;
  }

  std::string stripped(trimSpace(removeMatches(fillerPattern(), text)));
  if (stripped.empty() || text.empty()) return {"", true};

  // Only the plain instruction has this shortcut; chat and mail text goes to the model. "um,
  // thanks a lot" strips to three words and stays local. A spoken self-correction needs the model
  // however short the text is.
  if (instruction == kPlainInstruction && !hasMatch(selfCorrectionPattern(), text)) {
    bool shortText = fields(stripped).size() <= 4;
    bool alreadyClean = stripped == text && endsSentence(text) && !hasMatch(requestMarkerPattern(), text);
    if (shortText || alreadyClean) return {vocabulary(stripped), true};
  }

  // The model gets the text with its fillers; the stripped form is only the fallback.
  Shaped edited = edit(g, ctx, text, instruction);
  if (edited.ok) return {vocabulary(edited.text), true};
  return {vocabulary(stripped), false};
}

Shaped edit(const Groq& g, const Ctx& ctx, std::string_view text, std::string_view instruction) {
  // Nothing to edit: asked about a blank text, the model can only make words
  // up, and the guard would let a short invention through.
  if (trimSpace(text).empty()) return {std::string(text), true};

  std::string system;
  system.reserve(kEditorPrompt.size() + instruction.size() + kMixAddition.size());
  system += kEditorPrompt;
  system += instruction;
  if (setting("language") == "mix") system += kMixAddition;

  Ctx deadline = Context::withTimeout(ctx, kEditDeadline);
  Result<std::string> answer = chat(g, deadline, system, text);
  // An answer that completed just as the deadline passed is still late.
  bool late = deadline->done();
  // Must follow the reading of late, or this cancel could pass for an expired deadline.
  deadline->cancel();
  if (!answer.ok() || late) return {std::string(text), false};

  std::string_view content = trimSpace(answer.value);
  if (!acceptable(text, content)) return {std::string(text), false};
  return {clean(content), true};
}

bool acceptable(std::string_view before, std::string_view after) {
  std::vector<std::string_view> tokensBefore = allMatches(technicalTokenPattern(), before);
  std::vector<std::string_view> tokensAfter = allMatches(technicalTokenPattern(), after);
  if (tokensBefore.size() != tokensAfter.size()) return false;
  for (size_t i = 0; i < tokensBefore.size(); ++i) {
    // A token swallows the full stop that ends a sentence, so "config.yaml." and "config.yaml"
    // must compare equal.
    if (trimTrailingStops(tokensBefore[i]) != trimTrailingStops(tokensAfter[i])) return false;
  }

  // Sizes are in bytes: a 10-byte input allows an answer of at most 36.
  if (after.empty() || after.size() > 2 * before.size() + 16) return false;
  if (after.find('\n') != std::string_view::npos) return false;

  // Resolves spoken corrections first: "at 5, no wait, 6" becomes "at 6", so the answer must hold
  // just the 6. Order and separators count too: "3.5" differs from "3,5".
  std::string corrected = replaceMatches(numberCorrectionPattern(), before,
                                         [](const PatternMatch& m) { return std::string(m.group(1)); });
  if (allMatches(numberPattern(), corrected) != allMatches(numberPattern(), after)) return false;

  // The "no" in "no wait" corrects rather than negates, so it must not enter the count.
  std::string negBefore = removeMatches(noWaitPattern(), before);
  std::string negAfter = removeMatches(noWaitPattern(), after);
  if (countMatches(negationPattern(), negBefore) != countMatches(negationPattern(), negAfter)) return false;

  // An answer under a third of the input has lost content, unless a self-correction explains the
  // cut: 90 bytes need at least 30.
  if (3 * after.size() < before.size() && !hasMatch(selfCorrectionPattern(), before)) return false;
  return true;
}

Shaped document(const Groq& g, const Ctx& ctx, std::string_view text) {
  std::string laid = layout(text);
  // Layout that changed the text settles it without the model.
  if (laid != text && !laid.empty()) return {vocabularyLines(laid), true};
  // "editor" matches no chat or mail name, so polish() uses the plain instruction.
  Shaped formatted = format(g, ctx, text, "editor");
  return {layout(formatted.text), formatted.ok};
}

Shaped shapeForDocument(const Groq& g, const Ctx& ctx, std::string_view transcript, bool local,
                        std::string_view windowClass) {
  if (local) return {localFormat(transcript, true, windowClass), true};
  return document(g, ctx, transcript);
}

}  // namespace voxlet
