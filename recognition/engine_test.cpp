/*
 * Exercises the choice between cloud and local recognition, mostly through recognize(), against a
 * fake cloud, a fake model pack and a temporary home that holds the settings. A test writes its
 * settings, scripts the cloud's reply or the pack's fault, then runs one clip. It then checks the
 * result as well as the traces left behind: requests the cloud received, runs the pack recorded,
 * onLocal calls and the gate's retryAt. Those traces show which engine was really asked, which the
 * text alone could not. The gate lives in the fixture's groq, so runs within one test affect each
 * other, while each test starts with a fresh one.
 */
#include "recognition/engine.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/wall_clock.h"
#include "base/context.h"
#include "recognition/audio.h"
#include "recognition/localpack.h"
#include "testing/fake_cloud.h"
#include "testing/harness.h"
#include "testing/model_pack.h"

// Declared as in engine.cpp, so the offline test can compare the child's argument with the very
// bytes that were embedded. The size is needed because an array of unknown bound carries none.
extern const char kFallbackProgram[];
extern const std::size_t kFallbackProgram_size;

namespace voxlet {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::FakeModelPack;
using testing::PackFault;
using testing::PackModule;
using testing::PackRecord;
using testing::Reply;
using testing::StandIns;
using testing::TempHome;

// Must match, in content and order, the list offlineText() gives its ProcessSpec; the offline test
// compares the two as whole vectors.
const std::vector<std::string> kLocalEnv = {"OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=2", "LC_ALL=C.UTF-8"};

// Half a second of silence, a second of tone, half a second of silence:
// trimEdges keeps the tone and 0.3 s on each side.
std::string spokenClip() {
  // The lengths are in samples of two bytes. 8000 + 16000 + 8000 samples make 64000 bytes, two
  // seconds at 32000 bytes per second, so cloudWindow() gives this clip 2000 + 2 * 100 = 2200 ms.
  // The timing tests below depend on that figure.
  return testing::silencePcm(8000) + testing::tonePcm(16000, 3000) + testing::silencePcm(8000);
}

// Holds unixMillis() still for a test and lets it run again afterwards.
struct FrozenClock {
  explicit FrozenClock(int64_t at) { set(at); }
  // Zero means "not frozen", so it cannot be used as a frozen time. Releasing in the destructor
  // also covers a test that returns early from a failed ASSERT.
  ~FrozenClock() { freezeWallClockForTesting(0); }
  void set(int64_t at) { freezeWallClockForTesting(at); }
};

// Members are built in this order and destroyed in reverse, so the temporary home exists before
// the cloud and groq and outlives them both.
struct EngineTest : ::testing::Test {
  TempHome home;
  FakeCloud cloud;
  Groq groq = newGroq("gsk_test", 15s);
  std::string clip = spokenClip();
  int localCalls = 0;
  // A member rather than a fixed lambda, so a test can put its own callback here before calling
  // run(); such a callback has to keep counting localCalls itself.
  std::function<void()> onLocal = [this] { ++localCalls; };

  // Leaves onSending and the language argument at their defaults, so the language comes from the
  // "language" setting.
  Recognition run(const Ctx& ctx = Context::background()) { return recognize(groq, ctx, clip, onLocal); }
  // Counts since the start of the test, not since the last run, which is why the expected numbers
  // add up over several runs.
  size_t cloudRequests() const { return cloud.requests("audio/transcriptions").size(); }
  // Reads the gate without a null check, so it needs a groq that has one; recognize() itself also
  // accepts a client without a gate.
  int64_t retryAt() const { return groq.gate->retryAt.load(); }
};

// ---- cloudWindow --------------------------------------------------------

TEST(CloudWindowTest, GrowsWithWholeSecondsUpToTwelveSeconds) {
  struct Case {
    size_t bytes;
    int64_t millis;
  };
  // The sizes sit on both sides of each step. 31999 bytes are 0 whole seconds and add nothing,
  // while 32000 are 1 and give 2100 ms. 3199999 bytes are 99 seconds, 2000 + 9900 = 11900 ms; from
  // 3200000, 100 seconds, the cap of 12000 ms holds however long the clip.
  for (auto c : {Case{0, 2000}, Case{1, 2000}, Case{31999, 2000}, Case{32000, 2100}, Case{63999, 2100},
                 Case{320000, 3000}, Case{3199999, 11900}, Case{3200000, 12000}, Case{3840000, 12000},
                 Case{100000000, 12000}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(cloudWindow(c.bytes).count(), c.millis);
  }
}

// ---- cloud only ---------------------------------------------------------

class CloudOnlyTest : public EngineTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CloudOnlyTest, UsesTheCloudAndNeverTheDevice) {
  const char* engine = GetParam();
  if (engine) home.setSetting("engine", engine);
  // A working pack is installed on purpose: without it, the absence of local runs would prove
  // nothing.
  FakeModelPack pack(home);
  cloud.answer("audio/transcriptions", Reply::transcript("  hello\tcloud  "));

  Recognition ok = run();
  EXPECT_TRUE(ok.err.ok()) << ok.err.message();
  // recognize() hands the cloud's text on unchanged, so the tab and the extra spaces must already
  // be gone when hear() returns.
  EXPECT_EQ(ok.text, "hello cloud");
  EXPECT_FALSE(ok.local);

  cloud.answer("audio/transcriptions", Reply::error(500));
  Recognition failed = run();
  EXPECT_EQ(failed.err.message(), "Groq HTTP 500");
  EXPECT_EQ(failed.text, "");
  EXPECT_FALSE(failed.local);

  EXPECT_EQ(cloudRequests(), 2u);
  EXPECT_EQ(localCalls, 0);
  EXPECT_TRUE(pack.records().empty());
  // The cloud-only path returns through fromCloud() and does not touch the gate, so even the HTTP
  // 500 leaves retryAt at zero.
  EXPECT_EQ(retryAt(), 0);
}

// Any engine name other than exactly "offline" or "fallback" means cloud only. "Fallback" is in
// the list because the comparison is case-sensitive; nullptr leaves the setting unwritten, which
// differs from writing an empty one.
INSTANTIATE_TEST_SUITE_P(Engines, CloudOnlyTest, ::testing::Values("groq", "", "cloud", "Fallback", nullptr),
                         [](const auto& info) {
                           // The null check has to come before *info.param. The empty string needs
                           // a name of its own, since GoogleTest does not accept an empty test
                           // name.
                           if (!info.param) return std::string("Unset");
                           return *info.param ? std::string(info.param) : std::string("Empty");
                         });

TEST_F(EngineTest, CloudOnlySendsTheDenoisedTrimmedClip) {
  home.setSetting("engine", "groq");
  home.setSetting("denoise", "on");
  StandIns standIns(home);
  // A stand-in "denoiser" that appends two seconds of silence.
  home.write("log/tail.pcm", testing::silencePcm(32000));
  // The first cat copies the clip from standard input to output and the second adds the tail, so
  // the result differs from the recording in a known way.
  standIns.script("ffmpeg", "/bin/cat; /bin/cat \"$VOXLET_STANDIN_LOG/tail.pcm\"");

  Recognition r = run();

  ASSERT_TRUE(r.err.ok()) << r.err.message();
  auto requests = cloud.requests("audio/transcriptions");
  ASSERT_EQ(requests.size(), 1u);
  const auto* file = requests[0].part("file");
  ASSERT_NE(file, nullptr);
  std::string denoised = clip + testing::silencePcm(32000);
  // Compares encoded uploads, so it relies on uploadAudio() giving the same bytes for the same
  // input.
  EXPECT_EQ(file->body, uploadAudio(Context::background(), trimEdges(denoised)).bytes);
}

// ---- fallback -----------------------------------------------------------

TEST_F(EngineTest, FallbackOtherLanguagesStayInTheCloudEvenWhenItFails) {
  home.setSetting("engine", "fallback");
  FakeModelPack pack(home);
  cloud.answer("audio/transcriptions", Reply::error(503));
  // "EN" belongs with the foreign languages because isEnglish() does not accept it in capitals.
  for (const char* language : {"mix", "de", "EN", "fr"}) {
    SCOPED_TRACE(language);
    home.setSetting("language", language);
    Recognition r = run();
    EXPECT_EQ(r.err.message(), "Groq HTTP 503");
    EXPECT_FALSE(r.local);
    EXPECT_EQ(r.text, "");
  }
  // Four failures in a row still make four requests: a language the device cannot take over goes
  // the cloud-only way, where no cooldown is started or consulted.
  EXPECT_EQ(cloudRequests(), 4u);
  EXPECT_EQ(localCalls, 0);
  EXPECT_TRUE(pack.records().empty());
  EXPECT_EQ(retryAt(), 0);
}

// With no local recogniser to fall back on, localReady() sends the clip the cloud-only way. The
// cloud's own error is therefore reported, and the gate stays open so that the next clip is tried
// at once.
TEST_F(EngineTest, FallbackWithoutPackIsCloudOnly) {
  home.setSetting("engine", "fallback");
  cloud.answer("audio/transcriptions", Reply::error(500));

  Recognition r = run();

  EXPECT_EQ(r.err.message(), "Groq HTTP 500");
  EXPECT_FALSE(r.local);
  EXPECT_EQ(localCalls, 0);
  EXPECT_EQ(retryAt(), 0);
}

TEST_F(EngineTest, FallbackWithoutKeySkipsTheCloud) {
  home.setSetting("engine", "fallback");
  FakeModelPack pack(home);
  groq = groq.withKey("");
  // These three settings all count as English, so the local recogniser may take the clip.
  for (const char* language : {"", "auto", "en"}) {
    SCOPED_TRACE(language);
    home.setSetting("language", language);
    Recognition r = run();
    EXPECT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_TRUE(r.local);
    EXPECT_EQ(r.text, FakeModelPack::transcriptFor(trimEdges(clip)));
  }
  EXPECT_EQ(cloudRequests(), 0u);
  EXPECT_EQ(localCalls, 3);
  // A missing key is not a cloud failure: the attempt is skipped altogether, and no cooldown is
  // stored.
  EXPECT_EQ(retryAt(), 0);
}

TEST_F(EngineTest, FallbackCooldownTimeline) {
  home.setSetting("engine", "fallback");
  home.setSetting("language", "en");
  FakeModelPack pack(home);
  const int64_t t = 1'750'000'000'000;
  // With the clock held still, retryAt can be checked to the millisecond instead of against a
  // range.
  FrozenClock clock(t);
  cloud.answer("audio/transcriptions", Reply::error(500));

  // A failure at T closes the gate until T + 20 s; the clip is recognised
  // on the device and the cloud's error is not reported.
  Recognition first = run();
  EXPECT_TRUE(first.err.ok()) << first.err.message();
  EXPECT_TRUE(first.local);
  EXPECT_EQ(first.text, FakeModelPack::transcriptFor(trimEdges(clip)));
  EXPECT_EQ(retryAt(), t + 20000);
  EXPECT_EQ(cloudRequests(), 1u);
  EXPECT_EQ(localCalls, 1);

  // 19.999 s later: straight to the device, no request.
  clock.set(t + 19999);
  Recognition second = run();
  EXPECT_TRUE(second.local);
  EXPECT_TRUE(second.err.ok()) << second.err.message();
  EXPECT_EQ(cloudRequests(), 1u);
  EXPECT_EQ(localCalls, 2);
  // A run that finds the gate closed does not push the time back; otherwise frequent use would
  // keep the cloud shut out for good.
  EXPECT_EQ(retryAt(), t + 20000);

  // 20 s later the cloud is tried again, and its success opens the gate.
  clock.set(t + 20000);
  cloud.answer("audio/transcriptions", Reply::transcript("back online"));
  Recognition third = run();
  EXPECT_TRUE(third.err.ok()) << third.err.message();
  EXPECT_FALSE(third.local);
  EXPECT_EQ(third.text, "back online");
  EXPECT_EQ(cloudRequests(), 2u);
  EXPECT_EQ(localCalls, 2);
  EXPECT_EQ(retryAt(), 0);
  // One record each for the first and second runs; the third was answered by the cloud.
  EXPECT_EQ(pack.records("pywhispercpp", "transcribe").size(), 2u);
}

TEST_F(EngineTest, FallbackEmptyTranscriptIsASuccessThatOpensTheGate) {
  home.setSetting("engine", "fallback");
  FakeModelPack pack(home);
  // A nonzero time in the past lets the cloud be asked and still shows whether success reset the
  // gate: if it were left alone, retryAt would not be zero at the end.
  groq.gate->retryAt.store(unixMillis() - 1000);  // closed once, expired since
  cloud.answer("audio/transcriptions", Reply::transcript(""));

  Recognition r = run();

  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.text, "");
  EXPECT_FALSE(r.local);
  EXPECT_EQ(retryAt(), 0);
  EXPECT_EQ(localCalls, 0);
  EXPECT_TRUE(pack.records().empty());
}

TEST_F(EngineTest, FallbackLocalFailureIsReportedNotTheCloudOne) {
  home.setSetting("engine", "fallback");
  FakeModelPack pack(home);
  pack.setFault(PackModule::kWhisper, PackFault::kExit1);
  cloud.answer("audio/transcriptions", Reply::error(500));

  Recognition r = run();

  EXPECT_EQ(r.err.message(), "exit status 1");
  EXPECT_TRUE(r.local);
  // What the program printed before exiting is kept beside the error, and local stays true because
  // the device was the last engine tried.
  EXPECT_EQ(r.text, "half said");
  EXPECT_EQ(localCalls, 1);
  // The cooldown is stored when the cloud fails, before the local run starts, so the outcome of
  // that run cannot undo it.
  EXPECT_GT(retryAt(), 0);
}

TEST_F(EngineTest, FallbackSlowCloudIsCutOffAtItsWindow) {
  home.setSetting("engine", "fallback");
  FakeModelPack pack(home);
  // Two seconds of audio: a 2.2 s window, shorter than the cloud's reply.
  ASSERT_EQ(cloudWindow(clip.size()).count(), 2200);
  Reply slow = Reply::transcript("too late");
  // Later than the 2200 ms window but well within the client's own 15 s, so it is the window that
  // ends the request.
  slow.delay = 2800ms;
  cloud.answer("audio/transcriptions", slow);

  int64_t before = unixMillis();
  Recognition r = run();

  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_TRUE(r.local);
  EXPECT_EQ(r.text, FakeModelPack::transcriptFor(trimEdges(clip)));
  // Only a lower bound, since the clock is running here: the cooldown counts from the moment the
  // cloud gave up, not from the start of the run.
  EXPECT_GE(retryAt(), before + 20000);
}

TEST_F(EngineTest, FallbackWindowComesFromTheDenoisedLength) {
  home.setSetting("engine", "fallback");
  home.setSetting("denoise", "on");
  FakeModelPack pack(home);
  StandIns standIns(home);
  // The "denoiser" appends eight seconds of silence: the denoised clip of
  // ten seconds has a 3 s window, where the raw clip (2 s) or the trimmed
  // upload (1.6 s) would have 2.2 s or 2.1 s.
  home.write("log/tail.pcm", testing::silencePcm(8 * 16000));
  standIns.script("ffmpeg", "/bin/cat; /bin/cat \"$VOXLET_STANDIN_LOG/tail.pcm\"");
  Reply slow = Reply::transcript("in time");
  // 2600 ms lies beyond 2.2 s and 2.1 s but inside 3 s, so the reply arrives in time only if the
  // window was taken from the denoised clip before trimming.
  slow.delay = 2600ms;
  cloud.answer("audio/transcriptions", slow);

  Recognition r = run();

  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_FALSE(r.local);
  EXPECT_EQ(r.text, "in time");
  EXPECT_EQ(localCalls, 0);
}

// The clip is prepared once: when the cloud fails and the device takes
// over, both were given the same denoised, trimmed bytes.
TEST_F(EngineTest, FallbackGivesBothEnginesTheSamePreparedClip) {
  home.setSetting("engine", "fallback");
  home.setSetting("denoise", "on");
  FakeModelPack pack(home);
  StandIns standIns(home);
  // A stand-in "denoiser" that appends two seconds of silence.
  home.write("log/tail.pcm", testing::silencePcm(32000));
  standIns.script("ffmpeg", "/bin/cat; /bin/cat \"$VOXLET_STANDIN_LOG/tail.pcm\"");
  cloud.answer("audio/transcriptions", Reply::error(500));

  Recognition r = run();

  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_TRUE(r.local);
  // Kept in a named string because prepared is a view into it and is used until the end of the
  // test.
  const std::string denoised = clip + testing::silencePcm(32000);
  const std::string_view prepared = trimEdges(denoised);
  // Makes sure trimming really removed something, 1.6 s being left of more than 2 s; otherwise the
  // checks below could not tell a prepared clip from a raw one.
  ASSERT_LT(prepared.size(), clip.size());
  auto requests = cloud.requests("audio/transcriptions");
  ASSERT_EQ(requests.size(), 1u);
  const auto* file = requests[0].part("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->body, uploadAudio(Context::background(), prepared).bytes);
  auto runs = pack.records("pywhispercpp", "transcribe");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].digest, FakeModelPack::sampleDigest(prepared));
  EXPECT_EQ(r.text, FakeModelPack::transcriptFor(prepared));
}

TEST_F(EngineTest, CallerEndingDuringTheCloudAttemptLeavesTheGate) {
  home.setSetting("engine", "fallback");
  FakeModelPack pack(home);
  Reply slow = Reply::transcript("never read");
  slow.delay = 3000ms;
  cloud.answer("audio/transcriptions", slow);

  // 800 ms ends before both the 2200 ms window and the 3 s reply, so it is the caller's deadline
  // that expires. The window's expiry would be the same kind of error, which is why recognize()
  // asks the caller's context, and not the request's error, before it closes the gate.
  Ctx ctx = Context::withTimeout(Context::background(), 800ms);
  Recognition r = run(ctx);

  EXPECT_TRUE(r.err.is(errDeadlineExceeded())) << r.err.message();
  EXPECT_EQ(r.text, "");
  EXPECT_FALSE(r.local);
  EXPECT_EQ(retryAt(), 0);
  EXPECT_EQ(localCalls, 0);
  EXPECT_TRUE(pack.records().empty());
  EXPECT_EQ(cloudRequests(), 1u);
}

TEST_F(EngineTest, CallerAlreadyDoneStartsNothing) {
  FakeModelPack pack(home);
  for (const char* engine : {"groq", "fallback", "offline"}) {
    SCOPED_TRACE(engine);
    home.setSetting("engine", engine);
    Ctx ctx = Context::withCancel(Context::background());
    // Cancelled before the run. recognize() checks the context ahead of choosing an engine, so one
    // check serves all three settings.
    ctx->cancel();
    Recognition r = run(ctx);
    EXPECT_TRUE(r.err.is(errCanceled())) << r.err.message();
    EXPECT_FALSE(r.local);
    EXPECT_EQ(r.text, "");
  }
  EXPECT_EQ(cloudRequests(), 0u);
  EXPECT_EQ(localCalls, 0);
  EXPECT_TRUE(pack.records().empty());
}

// ---- offline ------------------------------------------------------------

TEST_F(EngineTest, OfflineOtherLanguagesAreRefusedBeforeAnythingRuns) {
  home.setSetting("engine", "offline");
  FakeModelPack pack(home);
  for (const char* language : {"de", "mix", "En"}) {
    SCOPED_TRACE(language);
    home.setSetting("language", language);
    Recognition r = run();
    EXPECT_TRUE(r.err.is(errEnglishOnly())) << r.err.message();
    EXPECT_FALSE(r.local);
    EXPECT_EQ(r.text, "");
  }
  // The language is checked before onLocal is called, so a refused clip does not announce a local
  // run and local stays false.
  EXPECT_EQ(localCalls, 0);
  EXPECT_TRUE(pack.records().empty());
  EXPECT_EQ(cloudRequests(), 0u);
}

TEST_F(EngineTest, OfflineWithoutPackIsUnavailable) {
  home.setSetting("engine", "offline");

  Recognition r = run();

  EXPECT_TRUE(r.err.is(errLocalUnavailable())) << r.err.message();
  EXPECT_TRUE(r.local);
  EXPECT_EQ(r.text, "");
  // onLocal comes before offlineText() looks for the pack, so the callback fires and local is true
  // although no recogniser was started.
  EXPECT_EQ(localCalls, 1);
  EXPECT_EQ(cloudRequests(), 0u);
}

// Both forms of the binding's constructor: the recent one gets the GPU
// switched off through its context parameters, the older one (which would
// fail on the name) does not see it.
class OfflineBindingTest : public EngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OfflineBindingTest, RunsTheEmbeddedProgramExactly) {
  const bool recent = GetParam();
  home.setSetting("engine", "offline");
  home.setSetting("language", "auto");
  FakeModelPack pack(home);
  if (recent) pack.useContextParams();
  // onLocal runs before the recogniser starts.
  onLocal = [&] {
    ++localCalls;
    EXPECT_TRUE(pack.records().empty());
  };

  Recognition r = run();

  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_TRUE(r.local);
  EXPECT_EQ(localCalls, 1);
  EXPECT_EQ(cloudRequests(), 0u);
  std::string_view trimmed = trimEdges(clip);
  ASSERT_LT(trimmed.size(), clip.size());
  EXPECT_EQ(r.text, FakeModelPack::transcriptFor(trimmed));

  auto runs = pack.records("pywhispercpp", "transcribe");
  ASSERT_EQ(runs.size(), 1u);
  const PackRecord& rec = runs[0];
  // The whole command line is compared, so a changed flag, their order or one altered byte of the
  // embedded program fails here. Python's -I keeps the user's environment variables and site
  // directory out of the run.
  EXPECT_EQ(rec.argv, (std::vector<std::string>{pack.python(), "-I", "-c",
                                                std::string(kFallbackProgram, kFallbackProgram_size),
                                                pack.whisperModel()}));
  EXPECT_EQ(rec.env, kLocalEnv);
  // Exactly the trimmed clip arrived, as samples / 32768.
  EXPECT_EQ(rec.samples, static_cast<int64_t>(trimmed.size() / 2));
  EXPECT_EQ(rec.digest, FakeModelPack::sampleDigest(trimmed));
  EXPECT_TRUE(rec.loud);
  // Compared without regard to member order.
  nlohmann::json want{{"language", "en"},
                      {"n_threads", 2},
                      {"print_progress", false},
                      {"print_realtime", false},
                      {"print_timestamps", false},
                      {"model", std::filesystem::canonical(pack.whisperModel()).string()},
                      {"models_dir", nullptr},
                      {"params_sampling_strategy", 0},
                      {"redirect_whispercpp_logs_to", false}};
  if (recent) want["context_params"] = {{"use_gpu", false}};
  EXPECT_EQ(nlohmann::json::parse(rec.options.dump()), want);
}

INSTANTIATE_TEST_SUITE_P(Bindings, OfflineBindingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WithContextParams" : "Older");
                         });


TEST_F(EngineTest, OfflineSegmentsAreStrippedJoinedAndCleaned) {
  home.setSetting("engine", "offline");
  FakeModelPack pack(home);
  // The control character between the words becomes a space, the empty segment adds no second
  // space, and the zero-width space (e2 80 8b) disappears.
  pack.say(PackModule::kWhisper, {"  Hello there,", "\tgeneral\x01kenobi.  ", "", "  Bye\xe2\x80\x8b now "});

  Recognition r = run();

  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.text, "Hello there, general kenobi. Bye now");
}

struct PackTrouble {
  const char* name;
  PackFault fault;
  const char* text;
  const char* error;  // the run's error message; "" for none
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PackTrouble; without it a failure would print the struct's raw bytes.
void PrintTo(const PackTrouble& c, std::ostream* os) { *os << c.name; }

class OfflineTroubleTest : public EngineTest, public ::testing::WithParamInterface<PackTrouble> {};

TEST_P(OfflineTroubleTest, ReportsTheRunWithoutCrashingOrHanging) {
  const PackTrouble& c = GetParam();
  home.setSetting("engine", "offline");
  FakeModelPack pack(home);
  pack.setFault(PackModule::kWhisper, c.fault);

  Recognition r = run();

  EXPECT_TRUE(r.local);
  EXPECT_EQ(r.err.message(), c.error);
  EXPECT_EQ(r.text, c.text);
  EXPECT_EQ(localCalls, 1);
  // Exactly one run: a failed recogniser is not started again.
  EXPECT_EQ(pack.records("pywhispercpp", "transcribe").size(), 1u);
}

// The error distinguishes an exit code from a death by signal, 11 being SIGSEGV on Linux. Garbage
// with a normal exit is no error; the ef bf bd sequences expected in its text are U+FFFD, the
// replacement character.
INSTANTIATE_TEST_SUITE_P(
    Table, OfflineTroubleTest,
    ::testing::Values(PackTrouble{"ExitOne", PackFault::kExit1, "half said", "exit status 1"},
                      PackTrouble{"Crash", PackFault::kCrash, "", "signal: 11"},
                      // Output is whatever the program printed, made safe by clean().
                      PackTrouble{"Garbage", PackFault::kGarbage, "caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd [31m tail", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, OfflineHangingRecogniserEndsWithTheCaller) {
  home.setSetting("engine", "offline");
  FakeModelPack pack(home);
  pack.setFault(PackModule::kWhisper, PackFault::kHang);
  // Far shorter than the 110 s deadline offlineText() sets itself, so the caller's context is what
  // stops the child.
  Ctx ctx = Context::withTimeout(Context::background(), 2500ms);

  auto start = std::chrono::steady_clock::now();
  Recognition r = run(ctx);
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_TRUE(r.err.is(errDeadlineExceeded())) << r.err.message();
  EXPECT_TRUE(r.local);
  EXPECT_EQ(r.text, "partial words");  // what it printed before it was killed
  EXPECT_LT(took, 10s);
  // The child was killed, not left behind.
  auto runs = pack.records("pywhispercpp", "transcribe");
  ASSERT_EQ(runs.size(), 1u);
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // has waited for still counts as existing, so this also needs it to be reaped; polling allows
  // time for that.
  EXPECT_TRUE(testing::eventually([&] { return ::kill(static_cast<pid_t>(runs[0].pid), 0) != 0; }, 5000ms));
}

TEST_F(EngineTest, OfflineBrokenPackLayouts) {
  home.setSetting("engine", "offline");
  {
    FakeModelPack pack(home);
    // The interpreter is still there, so localReady() accepts the pack and the failure shows only
    // when the program is started. Once the file is removed below, the same pack counts as
    // unavailable.
    pack.makeInterpreterUnrunnable();
    Recognition r = run();
    EXPECT_TRUE(r.local);
    EXPECT_FALSE(r.err.ok());
    EXPECT_FALSE(r.err.is(errLocalUnavailable()));
    EXPECT_NE(r.err.message().find("exec"), std::string::npos) << r.err.message();
    EXPECT_EQ(r.text, "");

    pack.removeInterpreter();
    r = run();
    EXPECT_TRUE(r.err.is(errLocalUnavailable())) << r.err.message();
    EXPECT_TRUE(r.local);
  }
  // Clears the first pack's directory so that the second is laid out from nothing.
  std::filesystem::remove_all(home.path(".local/share/voxlet/offline"));
  {
    // A model path that is not a file stops the program before it reads
    // or loads anything.
    FakeModelPack pack(home);
    pack.removeWhisperModel();
    std::filesystem::create_directory(pack.whisperModel());
    Recognition r = run();
    EXPECT_TRUE(r.local);
    EXPECT_EQ(r.err.message(), "exit status 1");
    EXPECT_EQ(r.text, "");
    EXPECT_TRUE(pack.records().empty());
  }
  // Every run counts, including the one that found the pack unavailable.
  EXPECT_EQ(localCalls, 3);
}

TEST_F(EngineTest, OfflineTextTakesOddAndEmptyClips) {
  FakeModelPack pack(home);
  // 1000 samples and one stray byte, 2001 bytes in all. The expected text shows that the odd byte
  // is ignored and does not make the run fail.
  std::string odd = testing::tonePcm(1000, 3000) + "\x7f";

  Result<std::string> a = offlineText(Context::background(), odd);
  // Called directly, offlineText() neither trims nor refuses an empty clip: the recogniser runs on
  // zero samples and succeeds.
  Result<std::string> b = offlineText(Context::background(), "");

  ASSERT_TRUE(a.ok()) << a.err.message();
  EXPECT_EQ(a.value, "Heard 1000 samples with speech.");
  ASSERT_TRUE(b.ok()) << b.err.message();
  EXPECT_EQ(b.value, "Heard 0 samples in silence.");
}

// Uses a bare TempHome instead of the fixture, as offlineText() needs neither a cloud client nor
// settings to find the pack absent.
TEST(OfflineTextTest, WithoutPackIsUnavailable) {
  TempHome home;
  Result<std::string> r = offlineText(Context::background(), "abcd");
  EXPECT_TRUE(r.err.is(errLocalUnavailable()));
  EXPECT_EQ(r.value, "");
}

}  // namespace
}  // namespace voxlet
