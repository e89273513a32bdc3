/*
 * Checks edge trimming, noise reduction and upload packing, byte for byte. The trimming tests work
 * on built clips alone; the others put scripts in place of ffmpeg and flac, which either log and
 * run the real program or log and act out a failure. A test sets up the script and its control
 * files first, then calls the function, then reads the log to see whether and how the program was
 * started. Where a real deadline could be missed on a busy machine, the call is repeated a few
 * times before the result is judged.
 */
#include "recognition/audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "testing/fake_cloud.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

using testing::decodeFlac;
using testing::putSample;
using testing::speechLikePcm;

using namespace std::chrono_literals;
using testing::StandIns;
using testing::TempHome;


// Each byte goes through unsigned char first, since a plain char of 0x80 or more may be negative
// and would spread ones over the higher bytes.
uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}


// A stand-in following the harness convention: logs its arguments, one per
// line, to $VOXLET_STANDIN_LOG/NAME (a "--" line ends each call), then
// behaves as the files NAME.delay (seconds to sleep instead of anything
// else), NAME.out (printed) and NAME.exit (exit status) in that folder say.
// It does not read its input: the caller must cope with a program that
// leaves early. Few processes, so that it fits flac's 120 ms deadline.
void installStandIn(const StandIns& s, const std::string& name) {
  // The double quote opened here is closed by each use below, so the shell expands the variable
  // when the script runs and a path with spaces stays one word.
  const std::string log = "\"$VOXLET_STANDIN_LOG/" + name;
  // exec turns the shell into sleep or cat instead of starting another process. Only the .exit
  // branch keeps the shell, because cat's own status has to be replaced by the chosen one.
  s.script(name, "printf '%s\\n' \"$@\" -- >> " + log + "\"\n" +
                     "if [ -f " + log + ".delay\" ]; then exec /bin/sleep \"$(/bin/cat " + log + ".delay\")\"; fi\n" +
                     "if [ -f " + log + ".exit\" ]; then /bin/cat " + log + ".out\"; exit \"$(/bin/cat " + log +
                     ".exit\")\"; fi\n" + "exec /bin/cat " + log + ".out\"");
}

// Compares byte strings without printing them (clips are large).
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // `at` is the length of the common beginning. If one string is the start of the other, it equals
  // the shorter length: "abc" against "abcd" reports byte 3.
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at byte " << at;
}

// A stand-in that logs its arguments and then runs the real program.
void installLoggingWrapper(const StandIns& s, const std::string& name) {
  s.script(name, "printf '%s\\n' \"$@\" -- >> \"$VOXLET_STANDIN_LOG/" + name + "\"\nexec /usr/bin/" + name +
                     " \"$@\"");
}

// Splits the log at newlines and keeps empty arguments as empty strings. The "--" that ends each
// call stays in the list, so two calls can be told from one.
std::vector<std::string> loggedArgs(const StandIns& s, const std::string& name) {
  std::vector<std::string> out;
  std::string log = s.log(name);
  size_t start = 0;
  while (start < log.size()) {
    size_t nl = log.find('\n', start);
    // A last line without a newline is taken whole; `start` then lands past the end and the loop
    // stops.
    if (nl == std::string::npos) nl = log.size();
    out.push_back(log.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// ---- trimEdges ----------------------------------------------------------

struct TrimCase {
  const char* name;
  size_t bytes;
  // With a fill of 31 the clip holds both 31 and -31, so one case covers both ends of the quiet
  // range.
  int16_t fill;  // every sample not listed in `loud`, alternating in sign
  std::vector<std::pair<size_t, int16_t>> loud;  // byte offset, value
  size_t start;  // expected result: [start, stop)
  size_t stop;
};
// GoogleTest finds this by argument type and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class TrimEdgesTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimEdgesTest, ReturnsTheExpectedViewIntoTheClip) {
  const TrimCase& c = GetParam();
  std::string clip(c.bytes, '\0');
  // The bound at + 1 < bytes keeps odd lengths in range: with 31999 bytes the last sample starts
  // at 31996 and the final byte stays zero.
  for (size_t at = 0; at + 1 < c.bytes; at += 2)
    putSample(clip, at, static_cast<int16_t>((at / 2) % 2 == 0 ? c.fill : -c.fill));
  // Written after the fill, so these values replace what the loop put at the same offsets.
  for (auto [at, v] : c.loud) putSample(clip, at, v);

  std::string_view got = trimEdges(clip);

  // Comparing addresses shows that the result is a view into `clip` and not a copy, besides giving
  // its start.
  EXPECT_EQ(static_cast<size_t>(got.data() - clip.data()), c.start);
  EXPECT_EQ(got.size(), c.stop - c.start);
}

// Expected ranges follow from the first loud byte minus 9600 and the end of the last loud sample
// plus 9600. In MarginsAroundSpeech that is 64000 - 9600 = 54400 and 95998 + 2 + 9600 = 105600. In
// MarginClampedAtBothEnds, 4000 is less than the margin and 36002 + 9600 = 45602 is past the end,
// so the whole clip comes back.
INSTANTIATE_TEST_SUITE_P(
    Table, TrimEdgesTest,
    ::testing::Values(
        TrimCase{"ShortClipUnchanged", 31998, 0, {{16000, 5000}}, 0, 31998},
        TrimCase{"OddShortClipUnchanged", 31999, 0, {{16000, 5000}}, 0, 31999},
        TrimCase{"OddLongClipUnchanged", 32001, 0, {{16000, 5000}}, 0, 32001},
        TrimCase{"OneSecondIsTrimmed", 32000, 0, {{16000, 5000}}, 16000 - 9600, 16002 + 9600},
        TrimCase{"AllQuietReturnedWhole", 96000, 31, {}, 0, 96000},
        TrimCase{"AllZeroReturnedWhole", 96000, 0, {}, 0, 96000},
        TrimCase{"ThirtyOneIsQuiet", 96000, 0, {{48000, 31}}, 0, 96000},
        TrimCase{"MinusThirtyOneIsQuiet", 96000, 0, {{48000, -31}}, 0, 96000},
        TrimCase{"ThirtyTwoIsLoud", 96000, 31, {{48000, 32}}, 48000 - 9600, 48002 + 9600},
        TrimCase{"MinusThirtyTwoIsLoud", 96000, 31, {{48000, -32}}, 48000 - 9600, 48002 + 9600},
        TrimCase{"ExtremesAreLoud", 96000, 0, {{40000, -32768}, {50000, 32767}}, 40000 - 9600, 50002 + 9600},
        TrimCase{"MarginsAroundSpeech", 320000, 20, {{64000, 900}, {80000, -700}, {95998, 1200}}, 54400, 105600},
        TrimCase{"LoudAtStartKeepsStart", 96000, 0, {{0, 1000}}, 0, 2 + 9600},
        TrimCase{"LoudAtEndKeepsEnd", 96000, 0, {{95998, 1000}}, 95998 - 9600, 96000},
        TrimCase{"MarginClampedAtBothEnds", 40000, 0, {{4000, 1000}, {36000, 1000}}, 0, 40000}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- reduceNoise --------------------------------------------------------

const std::vector<std::string> kFfmpegArgs = {
    "-nostdin", "-loglevel", "error", "-threads", "1", "-filter_threads", "1", "-f", "s16le", "-ar", "16000",
    "-ac", "1", "-i", "pipe:0", "-af", "apad=pad_len=800,highpass=f=75,afftdn=nr=8:nf=-38:tn=1", "-f", "s16le",
    "pipe:1", "--"};

struct ReduceNoiseTest : ::testing::Test {
  // Declared before `standIns`, which is built from it: members are initialised in the order of
  // declaration.
  TempHome home;
  StandIns standIns{home};
  std::string clip = speechLikePcm(16000);  // one second
};

TEST_F(ReduceNoiseTest, OnRunsTheRealFfmpegWithTheFilterChain) {
  home.setSetting("denoise", "on");
  installLoggingWrapper(standIns, "ffmpeg");

  // ffmpeg's start-up is a good part of the 1.2 s deadline on a loaded
  // machine; a run cut off returns the input, so allow a few attempts.
  std::string out;
  // A complete run is recognised by its length, 32000 + 800 * 2 = 33600 bytes. `out` starts empty,
  // so the first attempt always takes place.
  for (int attempt = 0; attempt < 3 && out.size() != clip.size() + 1600; ++attempt)
    out = reduceNoise(Context::background(), clip);

  // apad appends 800 samples: a complete run is longer than its input.
  EXPECT_EQ(out.size(), clip.size() + 1600);
  // Padding alone would leave the first 32000 bytes unchanged, so a difference here shows that the
  // filters worked on the samples.
  EXPECT_FALSE(sameBytes(out.substr(0, clip.size()), clip));
  std::vector<std::string> args = loggedArgs(standIns, "ffmpeg");
  // Repeated attempts append to the same log, so it may hold several calls. This check also keeps
  // the iterator range below within the vector.
  ASSERT_GE(args.size(), kFfmpegArgs.size());
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + kFfmpegArgs.size()), kFfmpegArgs);
}

TEST_F(ReduceNoiseTest, AnythingButOnStartsNothing) {
  installStandIn(standIns, "ffmpeg");
  for (const char* value : {"On", "", "off", "ON", "1", "true"}) {
    SCOPED_TRACE(value);
    home.setSetting("denoise", value);
    EXPECT_TRUE(sameBytes(reduceNoise(Context::background(), clip), clip));
  }
  EXPECT_EQ(standIns.log("ffmpeg"), "");
  // No setting file at all.
  std::filesystem::remove(home.settings() + "/denoise");
  EXPECT_TRUE(sameBytes(reduceNoise(Context::background(), clip), clip));
  EXPECT_EQ(standIns.log("ffmpeg"), "");
}

struct FfmpegTrouble {
  const char* name;
  // What the stand-in prints: "=" + suffix is the input plus the suffix,
  // "@same" as many bytes as the input but other ones.
  std::string out;
  int exit;
  bool expectOutput;  // the stand-in's output is returned, not the input
};
void PrintTo(const FfmpegTrouble& c, std::ostream* os) { *os << c.name; }

// Adds only the parameter interface to the fixture. TestWithParam would bring in a second
// ::testing::Test base, next to the one that ReduceNoiseTest already has.
class ReduceNoiseTroubleTest : public ReduceNoiseTest, public ::testing::WithParamInterface<FfmpegTrouble> {};

TEST_P(ReduceNoiseTroubleTest, ReturnsInputUnlessTheRunSucceededInFull) {
  const FfmpegTrouble& c = GetParam();
  home.setSetting("denoise", "on");
  installStandIn(standIns, "ffmpeg");
  std::string printed = c.out;
  // rfind with position 0 tests for a prefix. "=padding" becomes the 32000 bytes of the clip plus
  // 7, enough to pass the length check.
  if (c.out.rfind("=", 0) == 0) printed = clip + c.out.substr(1);
  // Same length but other bytes, so the comparison below can tell the program's output from the
  // input.
  if (c.out == "@same") printed = std::string(clip.size(), 'x');
  home.write("log/ffmpeg.out", printed);
  if (c.exit) home.write("log/ffmpeg.exit", std::to_string(c.exit));

  std::string got = reduceNoise(Context::background(), clip);

  EXPECT_TRUE(sameBytes(got, c.expectOutput ? printed : clip));
  EXPECT_NE(standIns.log("ffmpeg"), "");
}

// FailingRun prints output that is long enough, so only its exit status can turn it down.
// ShortOutput and NoOutput exit with 0, so only the length check can catch them.
INSTANTIATE_TEST_SUITE_P(Table, ReduceNoiseTroubleTest,
                         ::testing::Values(FfmpegTrouble{"LongerOutputTaken", "=padding", 0, true},
                                           FfmpegTrouble{"SameLengthTaken", "@same", 0, true},
                                           FfmpegTrouble{"FailingRun", "=padding", 1, false},
                                           FfmpegTrouble{"ShortOutput", "only a little", 0, false},
                                           FfmpegTrouble{"NoOutput", "", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReduceNoiseTest, MissingFfmpegReturnsInput) {
  home.setSetting("denoise", "on");
  // A program that can't be started comes back as an error of the run, which takes the same way
  // out as a failing one.
  standIns.isolate({});
  EXPECT_TRUE(sameBytes(reduceNoise(Context::background(), clip), clip));
}

TEST_F(ReduceNoiseTest, CancelledCallerReturnsInputWithoutWaiting) {
  home.setSetting("denoise", "on");
  installStandIn(standIns, "ffmpeg");
  home.write("log/ffmpeg.delay", "30");
  Ctx ctx = Context::withCancel(Context::background());
  // Cancelled before the call, so the deadline that reduceNoise derives from this context has
  // already ended when the program would start.
  ctx->cancel();

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sameBytes(reduceNoise(ctx, clip), clip));
  // The limit lies below the 1.2 s deadline on purpose. Running into the deadline would return the
  // input too, so only the time shows that the cancellation was passed on.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// ---- uploadAudio --------------------------------------------------------

struct UploadTest : ::testing::Test {
  TempHome home;
  StandIns standIns{home};
};

// Checks the header field by field at its fixed offset, then the samples from byte 44 on. ASSERT
// leaves only this helper, not the calling test, but it does so before the reads below could go
// past a short result.
void expectWav(const Upload& up, const std::string& clip) {
  ASSERT_EQ(up.name, "speech.wav");
  ASSERT_EQ(up.bytes.size(), clip.size() + 44);
  EXPECT_EQ(up.bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(up.bytes, 4), clip.size() + 36);
  EXPECT_EQ(up.bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(up.bytes, 16), 16u);
  EXPECT_EQ(le16(up.bytes, 20), 1u);
  EXPECT_EQ(le16(up.bytes, 22), 1u);
  EXPECT_EQ(le32(up.bytes, 24), 16000u);
  EXPECT_EQ(le32(up.bytes, 28), 32000u);
  EXPECT_EQ(le16(up.bytes, 32), 2u);
  EXPECT_EQ(le16(up.bytes, 34), 16u);
  EXPECT_EQ(up.bytes.substr(36, 4), "data");
  EXPECT_EQ(le32(up.bytes, 40), clip.size());
  EXPECT_TRUE(sameBytes(up.bytes.substr(44), clip));
}

TEST_F(UploadTest, JustUnderFourSecondsGoesAsWavWithoutFlac) {
  installLoggingWrapper(standIns, "flac");
  // One byte below the limit of 4 * 32000 = 128000. The length is odd, which also shows that WAV
  // packing neither drops nor adds a byte.
  std::string clip = speechLikePcm(64000).substr(0, 127999);

  Upload up = uploadAudio(Context::background(), clip);

  expectWav(up, clip);
  EXPECT_EQ(standIns.log("flac"), "");
}

TEST_F(UploadTest, FourSecondsStartsFlacWithItsArguments) {
  installLoggingWrapper(standIns, "flac");
  std::string clip = speechLikePcm(64000);
  // Guards the premise of the test: the clip sits exactly on the limit, which is inclusive.
  ASSERT_EQ(clip.size(), 128000u);

  // The result is left unchecked because flac may miss its deadline here. The arguments are logged
  // before the real program starts, so they can be compared either way.
  uploadAudio(Context::background(), clip);

  // The whole log is compared, so the single "--" at the end also proves that flac was started
  // just once.
  EXPECT_EQ(loggedArgs(standIns, "flac"),
            (std::vector<std::string>{"-s", "-1", "--no-padding", "--no-seektable", "--force-raw-format",
                                      "--endian=little", "--sign=signed", "--channels=1", "--bps=16",
                                      "--sample-rate=16000", "-c", "-", "--"}));
}

TEST_F(UploadTest, EmptyAndTinyClipsAreWav) {
  // Lengths of 0, 1 and 200 bytes: no samples, half a sample and a regular short clip all get a
  // full header.
  for (std::string clip : {std::string(), std::string("\x01", 1), speechLikePcm(100)}) {
    SCOPED_TRACE(clip.size());
    expectWav(uploadAudio(Context::background(), clip), clip);
  }
}

TEST_F(UploadTest, FlacDecodesBackToExactlyTheClip) {
  std::string clip = speechLikePcm(160000);  // ten seconds

  // The 120 ms deadline covers the whole flac run; on a loaded machine one
  // run may miss it and fall back to WAV, so allow a few attempts.
  Upload up;
  for (int attempt = 0; attempt < 3 && up.name != "speech.flac"; ++attempt)
    up = uploadAudio(Context::background(), clip);

  ASSERT_EQ(up.name, "speech.flac");
  EXPECT_EQ(up.bytes.substr(0, 4), "fLaC");
  EXPECT_LT(up.bytes.size(), clip.size());
  // Decoding checks the format arguments as well: a wrong byte order or sample size would still
  // give a valid FLAC file, but not these samples.
  Result<std::string> back = decodeFlac(up.bytes);
  ASSERT_TRUE(back.ok()) << back.err.message();
  EXPECT_TRUE(sameBytes(back.value, clip));
}

TEST_F(UploadTest, EncodeFlacReportsTheRun) {
  std::string clip = speechLikePcm(16000);
  // Called directly with a context that has no deadline, so a slow machine can't fail the run as
  // it can in uploadAudio.
  ProcessResult ok = encodeFLAC(Context::background(), clip);
  EXPECT_TRUE(ok.err.ok()) << ok.err.message();
  EXPECT_EQ(ok.output.substr(0, 4), "fLaC");

  standIns.isolate({});
  ProcessResult missing = encodeFLAC(Context::background(), clip);
  EXPECT_FALSE(missing.err.ok());
  EXPECT_EQ(missing.output, "");
}

struct FlacTrouble {
  const char* name;
  // Other text is printed as it stands. The count includes the four signature bytes, so "#100" is
  // "fLaC" and 96 zeros.
  std::string out;  // "#N": "fLaC" padded with zero bytes to N bytes in all
  int exit;
  bool expectFlac;
};
void PrintTo(const FlacTrouble& c, std::ostream* os) { *os << c.name; }

// Joins fixture and parameter in the same way as ReduceNoiseTroubleTest.
class UploadTroubleTest : public UploadTest, public ::testing::WithParamInterface<FlacTrouble> {};

TEST_P(UploadTroubleTest, FallsBackToWavOnAnyTrouble) {
  const FlacTrouble& c = GetParam();
  installStandIn(standIns, "flac");
  std::string clip = speechLikePcm(64000);
  std::string printed = c.out;
  if (printed.rfind("#", 0) == 0) {
    printed = "fLaC";
    printed.resize(std::stoul(c.out.substr(1)), '\0');
  }
  home.write("log/flac.out", printed);
  if (c.exit) home.write("log/flac.exit", std::to_string(c.exit));

  // An accepted result must come within flac's 120 ms deadline, which a
  // loaded machine may miss now and then: allow a few attempts there.
  Upload up = uploadAudio(Context::background(), clip);
  // Counts from 1 because the first attempt was made above. Cases that expect WAV are not
  // repeated, since a missed deadline gives WAV as well.
  for (int attempt = 1; c.expectFlac && attempt < 3 && up.name != "speech.flac"; ++attempt)
    up = uploadAudio(Context::background(), clip);

  if (c.expectFlac) {
    EXPECT_EQ(up.name, "speech.flac");
    EXPECT_TRUE(sameBytes(up.bytes, printed));
  } else {
    expectWav(up, clip);
  }
}

// The clip has 128000 bytes, so 127999 is the largest output accepted and an equal size is
// refused. FailingRunIsWav prints the same bytes as SmallFlacTaken and differs only in its status.
// "fLa" is the right beginning but too short for the signature.
INSTANTIATE_TEST_SUITE_P(Table, UploadTroubleTest,
                         ::testing::Values(FlacTrouble{"SmallFlacTaken", "#100", 0, true},
                                           FlacTrouble{"OneByteSmallerTaken", "#127999", 0, true},
                                           FlacTrouble{"NoSavingIsWav", "#128000", 0, false},
                                           FlacTrouble{"FailingRunIsWav", "#100", 1, false},
                                           FlacTrouble{"NoSignatureIsWav", "RIFF and more", 0, false},
                                           FlacTrouble{"ShortSignatureIsWav", "fLa", 0, false},
                                           FlacTrouble{"NoOutputIsWav", "", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadTest, MissingFlacIsWav) {
  standIns.isolate({});
  // Long enough for flac to be tried; a shorter clip would become WAV without testing the missing
  // program.
  std::string clip = speechLikePcm(64000);
  expectWav(uploadAudio(Context::background(), clip), clip);
}

TEST(WavHeaderTest, DescribesTheFixedFormatWhateverTheData) {
  std::string h = wavHeader(1000);
  ASSERT_EQ(h.size(), 44u);
  // The size at offset 4 counts the 36 header bytes after it and the data: 36 + 1000 = 1036. With
  // no data it is 36, and the header keeps its full length.
  EXPECT_EQ(le32(h, 4), 1036u);
  EXPECT_EQ(le32(h, 40), 1000u);
  EXPECT_EQ(wavHeader(0).size(), 44u);
  EXPECT_EQ(le32(wavHeader(0), 4), 36u);
}

}  // namespace
}  // namespace voxlet
