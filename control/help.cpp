/*
 * Builds the help and version texts and recognises the options that ask for them; the list of
 * words comes from one table, so a row added there shows up in the help without further change.
 */
#include "control/help.h"

namespace voxlet {

namespace {

struct CommandWord {
  const char* word;
  const char* does;
};

// In the order the help lists them.
const CommandWord kCommandWords[] = {
    {"toggle", "start listening, or stop and type the text"},
    {"start", "start listening"},
    {"stop", "stop listening and type the text"},
    {"cancel", "throw the recording (or the pending text) away"},
    {"clipboard", "listen, then copy the text instead of typing it"},
    {"paste", "type the text that could not be typed (kept 60 seconds)"},
    {"copy", "copy the text that could not be typed to the clipboard"},
    {"retry", "send the last dictation whose recognition failed again"},
    {"status", "print the daemon's state: idle, listening or processing"},
    {"capture", "listen and print the transcript (for editors and scripts)"},
    {"watch", "print the overlay's status as JSON lines until interrupted"},
    {"doctor", "check the desktop tools, models and microphone"},
    {"settings", "open the overlay's settings page"},
    {"studio", "open the Studio (dictation pad, dictionary, history) in the browser"},
    {"serve", "run the daemon (its systemd user unit does this)"},
};

}  // namespace

std::string helpText() {
  std::string text =
      "usage: voxlet WORD\n"
      "\n"
      "Push-to-talk dictation for Wayland: the daemon (voxlet serve) listens,\n"
      "has the speech recognised and types the text into the focused window.\n"
      "\n"
      "words:\n";
  for (const CommandWord& w : kCommandWords) {
    std::string word = w.word;
    // Pads each word to a column of 11 so that the descriptions line up: "toggle" (6 letters) gets
    // 5 spaces, "clipboard" (9) gets 2. A word of 11 letters or more gets one space, since the
    // unsigned subtraction must not go below zero.
    text += "  " + word + std::string(word.size() < 11 ? 11 - word.size() : 1, ' ') + w.does + "\n";
  }
  text +=
      "\n"
      "options:\n"
      "  -h, --help  print this help\n"
      "  --version   print the version\n"
      "\n"
      "The manual page voxlet(1) tells more: settings, environment, files.\n";
  return text;
}

// Starting from a std::string makes + join text; two character pointers cannot be added.
std::string versionText() { return std::string("voxlet ") + VOXLET_VERSION + "\n"; }

// The whole argument must match, so "--help=x" is not taken for the option.
bool isHelpOption(const std::string& arg) { return arg == "--help" || arg == "-h"; }

bool isVersionOption(const std::string& arg) { return arg == "--version"; }

}  // namespace voxlet
