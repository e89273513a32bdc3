/*
 * Checks the journal from its time and JSON forms up to the sealed files on disk. The form tests
 * call the encoders and parsers directly, while the fixture tests work in a temporary home. There
 * they turn on the history or metrics setting, file entries with remember or, when the time must
 * be chosen, with fileEntry, and compare the decoded list from journal(true) with the raw names
 * and bytes in the folder. A setting must be on before remember stores anything, and the key file
 * appears with the first filing or journalCipher(true) unless a test writes it. Python acts as an
 * independent reader and writer of the sealed layout.
 */
#include "store/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/process.h"
#include "store/settings.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::TempHome;

// 2026-03-04T05:06:07Z
constexpr JournalTime kBase{std::chrono::sys_days(std::chrono::year(2026) / 3 / 4) + 5h + 6min + 7s};

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type, so a regular file's 0100600 compares as 0600; -1 cannot equal any masked mode.
int modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// Opens a sealed file with Python's AES-GCM (not OpenSSL through our code):
// nonce, ciphertext and tag in that order, no additional data.
constexpr const char* kPythonOpen = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = open(sys.argv[1], 'rb').read()
data = open(sys.argv[2], 'rb').read()
sys.stdout.buffer.write(AESGCM(key).decrypt(data[:12], data[12:], None))
)";

// Seals standard input into a file the same way.
constexpr const char* kPythonSeal = R"(
import os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = open(sys.argv[1], 'rb').read()
nonce = os.urandom(12)
open(sys.argv[2], 'wb').write(nonce + AESGCM(key).encrypt(nonce, sys.stdin.buffer.read(), None))
)";

// GoogleTest builds a new fixture for each test, so no key, setting or entry carries over. The
// absolute paths made here and the ".config/voxlet/..." paths given to home_ name the same files.
class JournalTest : public ::testing::Test {
 protected:
  std::string dir() const { return home_.settings() + "/journal"; }
  std::string keyPath() const { return home_.settings() + "/history.key"; }

  // Every name in the journal folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code passed, a folder that cannot be opened gives an end iterator, so the
    // result is an empty list and not an exception.
    for (const auto& e : fs::directory_iterator(dir(), ec)) out.push_back(e.path().filename().string());
    // Directory order is unspecified. Entry names have a fixed width with the largest unit first,
    // so sorting them as text puts the oldest at the front and the newest at the back.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Filters by name alone: a directory or a link with a well-formed entry name is still counted.
  std::vector<std::string> entryNames() const {
    auto all = names();
    std::erase_if(all, [](const std::string& n) { return !isJournalName(n); });
    return all;
  }

  // Files `count` entries one minute apart, the oldest first, starting at `from`.
  void fileMany(size_t count, JournalTime from = kBase) {
    // Entry i is dated i minutes after `from`, so 100 entries span 99 minutes. ASSERT_TRUE needs a
    // function returning void and ends only this helper, so the calling test carries on after a
    // failure here.
    for (size_t i = 0; i < count; ++i) {
      Entry e;
      e.At = from + std::chrono::minutes(i);
      e.Text = "entry " + std::to_string(i);
      e.Seconds = 1;
      ASSERT_TRUE(fileEntry(e).ok()) << i;
    }
  }

  TempHome home_;
};

// --- The JSON form and the names --------------------------------------------

TEST(JournalFormTest, AtIsRfc3339WithTrailingZerosDropped) {
  // The fraction has only the digits it needs: 500 ms prints as .5, 10 us as .00001, and a whole
  // second has no point at all. The time of -1 ns must round down to the second before 1970 and
  // show 999999999, where division toward zero would give a negative fraction.
  struct Case {
    JournalTime at;
    const char* want;
  } cases[] = {
      {kBase, "2026-03-04T05:06:07Z"},
      {kBase + 500ms, "2026-03-04T05:06:07.5Z"},
      {kBase + 120ms, "2026-03-04T05:06:07.12Z"},
      {kBase + 1ns, "2026-03-04T05:06:07.000000001Z"},
      {kBase + 123456789ns, "2026-03-04T05:06:07.123456789Z"},
      {kBase + 10us, "2026-03-04T05:06:07.00001Z"},
      {JournalTime(-1ns), "1969-12-31T23:59:59.999999999Z"},
      {JournalTime(std::chrono::sys_days(std::chrono::year(2024) / 2 / 29)), "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatAt(c.at), c.want);
    // Parsing the printed text must give back the exact nanosecond count, so the form loses
    // nothing. The assertion stops the test before an empty optional is dereferenced.
    auto back = parseAt(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.at) << c.want;
  }
}

// Comparing the whole string fixes member order, spacing and escaping together: quotes are
// escaped, angle brackets are not, and a negative latency is kept. A default Entry is dated at the
// epoch and still writes all its members.
TEST(JournalFormTest, JsonHasTheSevenMembersInOrder) {
  Entry e{kBase + 250ms, 3, 7, "Terminal", "say \"hi\" <b>", "Groq", -5};
  EXPECT_EQ(dumpJson(entryJson(e)),
            R"({"At":"2026-03-04T05:06:07.25Z","Words":3,"Seconds":7,"Route":"Terminal",)"
            R"("Text":"say \"hi\" <b>","Engine":"Groq","LatencyMS":-5})");
  Entry empty;
  EXPECT_EQ(dumpJson(entryJson(empty)),
            R"({"At":"1970-01-01T00:00:00Z","Words":0,"Seconds":0,"Route":"","Text":"","Engine":"","LatencyMS":0})");
}

// The zone offset is taken off the local time: 07:06:07.5 at +02:00 is 05:06:07.5 UTC, which is
// kBase + 500ms. The latency of 9000000000 does not fit in 32 bits, so a narrower integer on the
// way would change it.
TEST(JournalFormTest, DecodingIgnoresCaseAndOtherMembers) {
  auto r = decodeEntry(R"({"at":"2026-03-04T07:06:07.5+02:00","WORDS":2,"seconds":9,"route":"App",)"
                       R"("text":"two words","engine":"Offline","latencyms":9000000000,"Extra":[1,2]})");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.At, kBase + 500ms);
  EXPECT_EQ(r.value.Words, 2);
  EXPECT_EQ(r.value.Seconds, 9);
  EXPECT_EQ(r.value.Route, "App");
  EXPECT_EQ(r.value.Text, "two words");
  EXPECT_EQ(r.value.Engine, "Offline");
  EXPECT_EQ(r.value.LatencyMS, 9000000000);

  Entry e{kBase + 1ns, 4, 2, "Studio", "a b c d", "Mixed", 77};
  // Comparing the two encoded forms checks every member at once, including the single nanosecond
  // in At.
  auto round = decodeEntry(dumpJson(entryJson(e)));
  ASSERT_TRUE(round.ok());
  EXPECT_EQ(dumpJson(entryJson(round.value)), dumpJson(entryJson(e)));
}

// The inputs cover the time, the member types and the document as a whole. 30 February is well
// formed but no date, a time without a zone names no instant, and ten fractional digits are finer
// than the clock. Numbers must be whole, and text after the closing brace is refused.
TEST(JournalFormTest, DecodingRejectsWhatIsNotAnEntry) {
  for (const char* bad : {
           R"({"At":"yesterday"})",
           R"({"At":"2026-02-30T00:00:00Z"})",
           R"({"At":"2026-03-04T05:06:07"})",
           R"({"At":"2026-03-04T05:06:07.1234567891Z"})",
           R"({"At":""})",
           R"({"Words":"three"})",
           R"({"LatencyMS":1.5})",
           R"({"Text":7})",
           R"([1,2])",
           R"({"Words":1} trailing)",
           "",
       }) {
    EXPECT_FALSE(decodeEntry(bad).ok()) << bad;
  }
}

TEST(JournalFormTest, NamesAreTwentyFiveCharactersOfAValidTime) {
  EXPECT_EQ(journalName(kBase + 5ns), "20260304T050607.000000005");
  EXPECT_EQ(journalName(kBase), "20260304T050607.000000000");
  // The last nanosecond of second 07 must sort before the first of second 08. Zero padding ensures
  // this, and it is what lets sorted names stand for time order.
  EXPECT_LT(journalName(kBase + 999999999ns), journalName(kBase + 1s));

  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"20260304T050607.000000005", true},
      {"20240229T235959.999999999", true},
      {"20230229T120000.000000000", false},  // no leap day that year
      {"20260230T120000.000000000", false},
      {"20261301T120000.000000000", false},
      {"20260100T120000.000000000", false},
      {"20260101T240000.000000000", false},
      {"20260101T126000.000000000", false},
      {"20260101T120060.000000000", false},
      {"20260101T120000.00000000", false},     // eight fractional digits
      {"20260101T120000.0000000000", false},   // ten
      {"20260101t120000.000000000", false},
      {"20260101T120000,000000000", false},
      {"2026010aT120000.000000000", false},
      {"20260101T120000.000000000~", false},
      {".new-20260101T120000.0000", false},
      {"notes.txt", false},
      {"", false},
      // Only the years the nanosecond clock holds.
      {"22620411T234716.854775807", true},
      {"22620411T234716.854775808", false},
      {"30000101T000000.000000000", false},
      {"16770921T001243.145224192", true},
      {"15000101T000000.000000000", false},
  };
  // A name must be a real date and time as well as the right shape, so a file that merely looks
  // similar is not taken for an entry.
  for (const auto& c : cases) EXPECT_EQ(isJournalName(c.name), c.valid) << c.name;
}

// The range applies to the UTC instant, not to the digits as written. The last two inputs show the
// clock's own end points, but -00:01 moves the latest one minute later and +00:01 moves the
// earliest one minute earlier, so both fall outside.
TEST(JournalFormTest, TimesBeyondTheClockAreNoTimes) {
  for (const char* outside : {"1500-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "2262-04-11T23:47:16.854775808Z",
                              "2262-04-11T23:47:16.854775807-00:01", "1677-09-21T00:12:43.145224192+00:01"})
    EXPECT_FALSE(parseAt(outside).has_value()) << outside;
  auto last = parseAt("2262-04-11T23:47:16.854775807Z");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->time_since_epoch().count(), INT64_MAX);
  // The earliest instant is the delicate one. Its whole second, 00:12:43, lies 145224192 ns below
  // INT64_MIN, so scaling the seconds to nanoseconds before adding the fraction would overflow
  // although the sum fits.
  auto first = parseAt("1677-09-21T00:12:43.145224192Z");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->time_since_epoch().count(), INT64_MIN);
}

// --- The cipher ----------------------------------------------------------------

TEST_F(JournalTest, EntriesOpenWithAnIndependentAesGcm) {
  home_.setSetting("history", "on");
  ASSERT_TRUE(remember("hello  world", "Terminal", 3, "Groq", 120).ok());
  auto files = entryNames();
  ASSERT_EQ(files.size(), 1u);
  std::string file = dir() + "/" + files[0];

  // The arguments after the script become sys.argv[1] and sys.argv[2], the key and the entry.
  // Python raises an exception if the tag does not match, so its output shows that the key, nonce
  // position and tag position all agree.
  auto opened = runProcess(Context::background(), {{"/usr/bin/python3", "-c", kPythonOpen, keyPath(), file}});
  ASSERT_TRUE(opened.err.ok()) << opened.err.message();
  auto listed = journal(true);
  ASSERT_TRUE(listed.ok()) << listed.err.message();
  ASSERT_EQ(listed.value.size(), 1u);
  const Entry& e = listed.value[0];
  // The plaintext is exactly the JSON form, with no header, padding or newline, and the sealed At
  // is the same instant as the file name.
  EXPECT_EQ(opened.output, dumpJson(entryJson(e)));
  EXPECT_EQ(journalName(e.At), files[0]);
  EXPECT_EQ(e.Text, "hello  world");
  // The double space separates two words and adds no empty one, while Text keeps both spaces.
  EXPECT_EQ(e.Words, 2);
  EXPECT_EQ(e.Route, "Terminal");
  EXPECT_EQ(e.Engine, "Groq");
  EXPECT_EQ(e.LatencyMS, 120);
  EXPECT_EQ(e.Seconds, 3);
  EXPECT_EQ(home_.read(".config/voxlet/journal/" + files[0]).size(), opened.output.size() + 28);
}

TEST_F(JournalTest, EntriesSealedElsewhereAreListed) {
  home_.setSetting("metrics", "on");
  // This filing comes first because it makes the key and the folder that the Python script needs.
  // With only metrics on its text is not stored, so it is recognised below by its engine.
  ASSERT_TRUE(remember("first", "App", 1, "Offline", 1).ok());
  Entry outside{kBase, 1, 4, "Browser", "from python", "Fallback", 42};
  // Only the name is moved ten years ahead; the sealed At stays at kBase. Listing accepts the
  // difference, and the name puts this entry first.
  std::string name = journalName(kBase + 24h * 3650);  // newer than the one filed above
  auto sealed = runProcess(Context::background(),
                           {{"/usr/bin/python3", "-c", kPythonSeal, keyPath(), dir() + "/" + name}},
                           dumpJson(entryJson(outside)));
  ASSERT_TRUE(sealed.err.ok()) << sealed.err.message();

  auto listed = journal(true);
  ASSERT_TRUE(listed.ok()) << listed.err.message();
  ASSERT_EQ(listed.value.size(), 2u);
  EXPECT_EQ(listed.value[0].Text, "from python");
  EXPECT_EQ(listed.value[0].LatencyMS, 42);
  EXPECT_EQ(listed.value[1].Engine, "Offline");
}

TEST_F(JournalTest, SealingIsRandomizedAndTwentyEightBytesLonger) {
  home_.setSetting("history", "on");
  auto cipher = journalCipher(true);
  ASSERT_TRUE(cipher.ok()) << cipher.err.message();
  std::string json = dumpJson(entryJson(Entry{kBase, 1, 1, "App", "same", "Groq", 5}));
  auto a = cipher.value.seal(json);
  auto b = cipher.value.seal(json);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value, b.value);
  // The nonces are compared on their own because GCM loses its protection when a nonce repeats
  // under one key. Fresh nonces are also what makes equal plaintexts seal to different bytes.
  EXPECT_NE(a.value.substr(0, 12), b.value.substr(0, 12));
  EXPECT_EQ(a.value.size(), json.size() + 28);
  EXPECT_EQ(cipher.value.open(a.value).value, json);
  EXPECT_EQ(cipher.value.open(b.value).value, json);
  EXPECT_EQ(a.value.find(json), std::string::npos);

  // Through the files too: the same entry filed twice is stored twice, under
  // different bytes.
  Entry e{kBase, 1, 1, "App", "same", "Groq", 5};
  // Copied before the first filing, because fileEntry may change At in its argument. Both
  // therefore ask for kBase, and the second is moved on by a nanosecond.
  Entry f = e;
  ASSERT_TRUE(fileEntry(e).ok());
  ASSERT_TRUE(fileEntry(f).ok());
  auto files = entryNames();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(home_.read(".config/voxlet/journal/" + files[0]), home_.read(".config/voxlet/journal/" + files[1]));
}

// The middle of three entries is damaged, so a listing that skipped it or returned what it had
// already read would be noticed: one bad entry must fail the whole list and leave it empty.
TEST_F(JournalTest, DamagedEntriesFailTheListing) {
  // Bytes 0 to 11 are the nonce, so byte 14 is the third byte of ciphertext, over the "A" of "At".
  // Flipping 0x20 there would decrypt to "at", which the decoder accepts, so only the tag can
  // reveal the change. A length of 27 is one short of nonce plus tag.
  struct Case {
    const char* what;
    std::function<std::string(std::string)> damage;
  } cases[] = {
      {"truncated by one byte", [](std::string s) { return s.substr(0, s.size() - 1); }},
      {"nonce altered", [](std::string s) { s[0] ^= 1; return s; }},
      {"ciphertext altered", [](std::string s) { s[14] ^= 0x20; return s; }},
      {"tag altered", [](std::string s) { s.back() ^= 0x80; return s; }},
      {"shorter than nonce and tag", [](std::string s) { return s.substr(0, 27); }},
      {"empty", [](std::string) { return std::string(); }},
  };
  home_.setSetting("history", "on");
  fileMany(3);
  auto files = entryNames();
  ASSERT_EQ(files.size(), 3u);
  std::string rel = ".config/voxlet/journal/" + files[1];
  std::string good = home_.read(rel);
  ASSERT_TRUE(journal(true).ok());
  for (const auto& c : cases) {
    // Each damage function gets its own copy of the good bytes, so the cases do not build on one
    // another.
    home_.write(rel, c.damage(good), 0600);
    auto listed = journal(true);
    EXPECT_FALSE(listed.ok()) << c.what;
    EXPECT_TRUE(listed.value.empty()) << c.what;
    EXPECT_TRUE(journal(false).ok()) << c.what;  // pruning does not read
  }
  // Putting the original bytes back makes the list whole again, which shows that the failed
  // listings deleted nothing.
  home_.write(rel, good, 0600);
  EXPECT_EQ(journal(true).value.size(), 3u);
}

// One filing creates the key, the folder and the entry, so these are the modes given at creation:
// access for the owner alone. The 32-byte key selects AES-256.
TEST_F(JournalTest, KeyAndFolderModes) {
  home_.setSetting("history", "on");
  ASSERT_TRUE(remember("x", "App", 1, "Groq", 1).ok());
  EXPECT_EQ(modeOf(keyPath()), 0600);
  EXPECT_EQ(modeOf(dir()), 0700);
  EXPECT_EQ(home_.read(".config/voxlet/history.key").size(), 32u);
  EXPECT_EQ(modeOf(dir() + "/" + entryNames().at(0)), 0600);
}

TEST_F(JournalTest, AnExistingKeyIsUsedAndNeverReplaced) {
  home_.setSetting("history", "on");
  std::string key(32, '\0');
  // The bytes run from 1 to 31 * 7 + 1 = 218 without repeating, so a shortened, reordered or
  // text-converted key would not match.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 7 + 1);
  home_.write(".config/voxlet/history.key", key, 0600);
  ASSERT_TRUE(remember("kept key", "App", 1, "Groq", 1).ok());
  ASSERT_TRUE(remember("again", "App", 1, "Groq", 1).ok());
  EXPECT_EQ(home_.read(".config/voxlet/history.key"), key);
  // A cipher built from the same bytes opens every entry only if the file's contents are used as
  // the key unchanged.
  JournalCipher mine(key);
  for (const auto& name : entryNames())
    EXPECT_TRUE(mine.open(home_.read(".config/voxlet/journal/" + name)).ok()) << name;
}

TEST_F(JournalTest, TheKeyLengthPicksTheAesSizeOrFails) {
  home_.setSetting("history", "on");
  home_.write(".config/voxlet/history.key", std::string(16, 'k'), 0600);
  ASSERT_TRUE(remember("aes-128", "App", 1, "Groq", 1).ok());
  auto opened = runProcess(Context::background(),
                           {{"/usr/bin/python3", "-c", kPythonOpen, keyPath(), dir() + "/" + entryNames().at(0)}});
  ASSERT_TRUE(opened.err.ok()) << opened.err.message();
  EXPECT_NE(opened.output.find("\"aes-128\""), std::string::npos);

  // 31 and 33 lie on either side of a valid length, and 0 is a file that exists but is empty. None
  // counts as a missing key, so even with creation allowed the call fails and the file keeps its
  // bytes. Listing fails too, since the entry filed above has to be opened.
  for (size_t bad : {0u, 31u, 33u}) {
    home_.write(".config/voxlet/history.key", std::string(bad, 'k'), 0600);
    EXPECT_FALSE(journalCipher(true).ok()) << bad;
    EXPECT_FALSE(remember("no", "App", 1, "Groq", 1).ok()) << bad;
    EXPECT_EQ(home_.read(".config/voxlet/history.key"), std::string(bad, 'k'));
    EXPECT_FALSE(journal(true).ok()) << bad;
  }
  // The refused filings left no entry behind; only the one sealed with the 16-byte key remains.
  EXPECT_EQ(entryNames().size(), 1u);
}

TEST_F(JournalTest, ListingNeedsTheKeyButNeverMakesOne) {
  EXPECT_FALSE(journalCipher(false).ok());
  EXPECT_FALSE(home_.exists(".config/voxlet/history.key"));

  home_.setSetting("history", "on");
  // fileEntry creates the key as it files. Removing the key afterwards leaves two entries that
  // nothing can open, and listing must report that without making a new key that could not help.
  fileMany(2);
  fs::remove(keyPath());
  EXPECT_FALSE(journal(true).ok());
  EXPECT_FALSE(home_.exists(".config/voxlet/history.key"));

  // A new key for the next filing; the older entries still fail the listing.
  ASSERT_TRUE(remember("new key", "App", 1, "Groq", 1).ok());
  EXPECT_TRUE(home_.exists(".config/voxlet/history.key"));
  EXPECT_FALSE(journal(true).ok());
}

// --- Filing ----------------------------------------------------------------------

TEST_F(JournalTest, SettingsDecideWhatIsFiled) {
  // Values are trimmed but must match in lower case: " on \n" is on, "On" is not. Either setting
  // causes filing, but only history keeps the text.
  struct Case {
    const char* history;  // nullptr: no file
    const char* metrics;
    bool filed;
    bool withText;
  } cases[] = {
      {nullptr, nullptr, false, false}, {"off", "off", false, false}, {"On", "ON", false, false},
      {"off", "on", true, false},       {nullptr, "on\n", true, false}, {"on", "off", true, true},
      {" on \n", nullptr, true, true},  {"on", "on", true, true},
  };
  for (const auto& c : cases) {
    // Each row needs its own home, because the key or folder left by a filed row would spoil the
    // checks that a later row creates neither.
    TempHome home;
    if (c.history) home.setSetting("history", c.history);
    if (c.metrics) home.setSetting("metrics", c.metrics);
    std::string label = std::string(c.history ? c.history : "-") + "/" + (c.metrics ? c.metrics : "-");
    // Having nothing to file counts as success. The text has four words: the no-break space and
    // the tab separate words, and the trailing spaces add none. The count is taken even when the
    // text is not stored.
    ASSERT_TRUE(remember("one two\u00a0three\tfour  ", "WhatsApp", 4, "Fallback", 900).ok()) << label;
    EXPECT_EQ(home.exists(".config/voxlet/history.key"), c.filed) << label;
    // Rows that file nothing only prune, which must succeed without a folder and must not create
    // one.
    auto listed = journal(c.filed);
    ASSERT_TRUE(listed.ok()) << label << ": " << listed.err.message();
    if (!c.filed) {
      EXPECT_FALSE(home.exists(".config/voxlet/journal")) << label;
      continue;
    }
    ASSERT_EQ(listed.value.size(), 1u) << label;
    const Entry& e = listed.value[0];
    EXPECT_EQ(e.Text, c.withText ? "one two\u00a0three\tfour  " : "") << label;
    EXPECT_EQ(e.Words, 4) << label;
    EXPECT_EQ(e.Route, "WhatsApp") << label;
    EXPECT_EQ(e.Engine, "Fallback") << label;
    EXPECT_EQ(e.LatencyMS, 900) << label;
  }
}

// Durations below one are raised to 1, so 0 and -3 are both stored as 1, while long ones such as
// 7200 are not capped.
TEST_F(JournalTest, SecondsAreAtLeastOne) {
  home_.setSetting("metrics", "on");
  struct Case {
    int64_t given, stored;
  } cases[] = {{0, 1}, {1, 1}, {7, 7}, {-3, 1}, {7200, 7200}};
  for (const auto& c : cases) ASSERT_TRUE(remember("", "Studio", c.given, "", 0).ok());
  auto listed = journal(true);
  ASSERT_TRUE(listed.ok()) << listed.err.message();
  // Case i is found at index 4 - i, so the -3 given fourth is at index 1. The count must be right
  // before the list is indexed.
  ASSERT_EQ(listed.value.size(), std::size(cases));
  // Newest first: the last filing comes first.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(listed.value[std::size(cases) - 1 - i].Seconds, cases[i].stored) << cases[i].given;
  EXPECT_EQ(listed.value[0].Words, 0);
}

// The name is the entry's identity, so a taken name must move the newcomer and not replace the
// older file. The second finds 7 taken and becomes 8; the third finds 7 and 8 taken and becomes 9.
// fileEntry writes the time used back into its argument, and the sealed At carries it too.
TEST_F(JournalTest, FilingsAtTheSameNanosecondAreBothKept) {
  home_.setSetting("history", "on");
  Entry a{kBase + 7ns, 1, 1, "App", "first", "Groq", 1};
  Entry b{kBase + 7ns, 1, 1, "App", "second", "Groq", 1};
  Entry c{kBase + 7ns, 1, 1, "App", "third", "Groq", 1};
  ASSERT_TRUE(fileEntry(a).ok());
  ASSERT_TRUE(fileEntry(b).ok());
  ASSERT_TRUE(fileEntry(c).ok());
  EXPECT_EQ(a.At, kBase + 7ns);
  EXPECT_EQ(b.At, kBase + 8ns);
  EXPECT_EQ(c.At, kBase + 9ns);
  auto listed = journal(true);
  ASSERT_TRUE(listed.ok()) << listed.err.message();
  ASSERT_EQ(listed.value.size(), 3u);
  EXPECT_EQ(listed.value[0].Text, "third");
  EXPECT_EQ(listed.value[0].At, kBase + 9ns);
  EXPECT_EQ(listed.value[2].Text, "first");
  EXPECT_EQ(entryNames(), (std::vector<std::string>{"20260304T050607.000000007", "20260304T050607.000000008",
                                                    "20260304T050607.000000009"}));
}

TEST_F(JournalTest, TheHundredAndFirstFilingRemovesTheOldest) {
  home_.setSetting("history", "on");
  fileMany(100);
  auto before = entryNames();
  ASSERT_EQ(before.size(), 100u);
  ASSERT_TRUE(remember("newest", "Editor", 2, "Groq", 3).ok());
  auto after = entryNames();
  ASSERT_EQ(after.size(), 100u);
  // The names are sorted, so before.front() is "entry 0". Once it is gone, the second oldest leads
  // and "entry 1" ends the list.
  EXPECT_EQ(std::find(after.begin(), after.end(), before.front()), after.end());
  EXPECT_EQ(after.front(), before[1]);

  auto listed = journal(true);
  ASSERT_TRUE(listed.ok()) << listed.err.message();
  ASSERT_EQ(listed.value.size(), 100u);
  EXPECT_EQ(listed.value.front().Text, "newest");
  EXPECT_EQ(listed.value.back().Text, "entry 1");
  // The strict comparison rules out equal times as well as a wrong order.
  for (size_t i = 1; i < listed.value.size(); ++i) EXPECT_GT(listed.value[i - 1].At, listed.value[i].At);
}

TEST_F(JournalTest, ListingPrunesToTheNewestHundred) {
  home_.setSetting("history", "on");
  fileMany(100, kBase + 24h);
  // A genuine sealed entry, so the copies below would open under any name. Their names date them a
  // day before the hundred, which makes them the five to remove.
  std::string sample = home_.read(".config/voxlet/journal/" + entryNames().back());
  // Older entries that appeared without a filing (another process, a copy).
  for (int i = 0; i < 5; ++i)
    home_.write(".config/voxlet/journal/" + journalName(kBase + std::chrono::seconds(i)), sample, 0600);
  ASSERT_EQ(entryNames().size(), 105u);
  auto listed = journal(true);
  ASSERT_TRUE(listed.ok()) << listed.err.message();
  EXPECT_EQ(listed.value.size(), 100u);
  EXPECT_EQ(entryNames().size(), 100u);
  EXPECT_FALSE(home_.exists(".config/voxlet/journal/" + journalName(kBase)));

  // These bytes cannot be opened, so success here shows that pruning goes by name alone. The three
  // are older than the rest, and 103 entries become 100 again.
  for (int i = 0; i < 3; ++i)
    home_.write(".config/voxlet/journal/" + journalName(kBase + std::chrono::seconds(i)), "not even sealed", 0600);
  auto pruned = journal(false);
  EXPECT_TRUE(pruned.ok()) << pruned.err.message();
  EXPECT_TRUE(pruned.value.empty());
  EXPECT_EQ(entryNames().size(), 100u);
}

TEST_F(JournalTest, ForeignFilesAreLeftAloneAndNotCounted) {
  home_.setSetting("history", "on");
  fileMany(100, kBase + 24h);
  // The foreign files hold a valid sealed entry, so if they stay out of the list it is because of
  // their names and not because they fail to open.
  std::string sample = home_.read(".config/voxlet/journal/" + entryNames().front());
  // Older than every entry by name, so a pruning that counted them would
  // delete them first.
  const std::vector<std::string> foreign = {
      "notes.txt",
      ".new-a1b2c3",
      journalName(kBase).substr(0, 24),  // eight fractional digits
      journalName(kBase + 1s) + ".bak",
  };
  for (const auto& name : foreign) home_.write(".config/voxlet/journal/" + name, sample, 0600);
  // This name is well formed, so only the check that an entry is a regular file keeps the
  // directory from being read or removed.
  std::string subdir = journalName(kBase + 2s);
  home_.write(".config/voxlet/journal/" + subdir + "/inner", sample, 0600);
  // The link also has a valid entry name and leads to notes.txt, which holds a sealed entry.
  // Following it would add a readable extra to the list, so the link itself must be what is
  // judged.
  std::string link = journalName(kBase + 3s);
  fs::create_symlink(dir() + "/notes.txt", dir() + "/" + link);

  // The 101st real entry makes pruning remove one. If the directory and the link were counted, it
  // would remove more and the list would fall below 100.
  ASSERT_TRUE(remember("one more", "App", 1, "Groq", 1).ok());
  auto listed = journal(true);
  ASSERT_TRUE(listed.ok()) << listed.err.message();
  EXPECT_EQ(listed.value.size(), 100u);
  for (const auto& name : foreign) EXPECT_TRUE(home_.exists(".config/voxlet/journal/" + name)) << name;
  EXPECT_TRUE(home_.exists(".config/voxlet/journal/" + subdir + "/inner"));
  EXPECT_TRUE(fs::is_symlink(dir() + "/" + link));
  // The entries themselves were pruned: 100 real ones plus the two
  // well-named non-files remain.
  EXPECT_EQ(entryNames().size(), 102u);
}

TEST_F(JournalTest, AMissingOrEmptyFolderIsAnEmptyJournal) {
  auto none = journal(true);
  EXPECT_TRUE(none.ok()) << none.err.message();
  EXPECT_TRUE(none.value.empty());
  fs::create_directories(dir());
  auto empty = journal(true);
  EXPECT_TRUE(empty.ok()) << empty.err.message();
  EXPECT_TRUE(empty.value.empty());
  // Nothing to read, so no key is needed.
  EXPECT_FALSE(home_.exists(".config/voxlet/history.key"));

  // fs::remove deletes a directory only when it is empty. A missing folder means no entries, but a
  // plain file in its place is an error and must not pass for an empty journal.
  fs::remove(dir());
  home_.write(".config/voxlet/journal", "a file, not a folder", 0600);
  EXPECT_FALSE(journal(true).ok());
}

TEST_F(JournalTest, FilingWithoutConfigDirectoryFails) {
  home_.setSetting("history", "on");
  // The settings can still be read through HOME, but XDG_CONFIG_HOME is
  // relative: no configuration directory at all.
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_TRUE(remember("x", "App", 1, "Groq", 1).ok());  // "history" reads empty: nothing to file
  EXPECT_TRUE(journal(true).ok());
  // fileEntry does not consult the settings, so unlike remember it gets as far as needing the
  // directory and reports that there is none.
  Entry e{kBase, 1, 1, "App", "x", "Groq", 1};
  EXPECT_EQ(fileEntry(e).message(), "missing config directory");
}

}  // namespace
}  // namespace voxlet
