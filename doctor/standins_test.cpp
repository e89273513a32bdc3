// The desktop stand-ins that the doctor and the daemon's tests rely on
// (pw-record, secret-tool, wpctl) keep the promises their headers make.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

using namespace std::chrono_literals;
using testing::StandIns;
using testing::TempHome;

const std::vector<std::string> kRecorder = {"stdbuf", "-o0",       "pw-record", "--raw",  "--format", "s16", "--rate",
                                            "16000",  "--channels", "1",         "--latency", "20ms",  "-"};

// Reads from `fd` until `want` bytes arrived, end of file or `limit`.
std::string readFor(int fd, size_t want, std::chrono::milliseconds limit, bool* eof) {
  std::string got;
  *eof = false;
  // One end time for the whole call, so data that trickles in cannot extend the limit.
  auto end = SteadyClock::now() + limit;
  char buf[4096];
  // The last read may bring more than `want`, and the surplus is kept, so comparing the result for
  // equality also catches extra bytes.
  while (got.size() < want && SteadyClock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
    int left = static_cast<int>(remaining.count());
    // A negative timeout would make poll wait without end, hence the clamp to 0. A timeout and an
    // interrupted poll both return to the loop's own time check.
    if (::poll(&p, 1, left > 0 ? left : 0) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A failed read is treated like end of file, so `eof` means that nothing more can be read.
    if (n <= 0) {
      *eof = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

struct Recorder {
  TempHome home;
  StandIns bin{home};
  Recorder() {
    bin.install("pw-record");
    bin.isolate({"stdbuf"});
  }
};

TEST(PwRecordStandIn, StreamsTheFixtureThenWaitsUntilKilled) {
  Recorder r;
  std::string pcm = testing::tonePcm(3200, 8000);  // 6400 bytes, 0.2 s
  r.bin.put("pw-record.pcm", pcm);
  auto child = Child::start(Context::background(), {kRecorder}, Child::Pipes{false, true});
  ASSERT_TRUE(child.ok()) << child.err.message();
  bool eof = false;
  EXPECT_EQ(readFor(child.value->stdoutFd(), pcm.size(), 10000ms, &eof), pcm);
  // Silent and still running afterwards.
  EXPECT_EQ(readFor(child.value->stdoutFd(), 1, 300ms, &eof), "");
  // An empty result alone could also mean that the process had ended; only this tells silence from
  // a closed pipe.
  EXPECT_FALSE(eof);
  ASSERT_TRUE(child.value->kill());
  // One process: killing it closes the output at once.
  EXPECT_EQ(readFor(child.value->stdoutFd(), 1, 5000ms, &eof), "");
  EXPECT_TRUE(eof);
  EXPECT_EQ(child.value->wait().message(), "signal: killed");

  auto calls = r.bin.calls("pw-record");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, std::vector<std::string>(kRecorder.begin() + 2, kRecorder.end()));
}

TEST(PwRecordStandIn, DiesAfterSomeBytesOrAtStart) {
  Recorder r;
  r.bin.put("pw-record.pcm", testing::tonePcm(3200, 8000));
  // 1000 of the 6400 bytes are to arrive before the process ends with the status set below.
  r.bin.put("pw-record.die", "1000");
  r.bin.put("pw-record.exit", "3");
  Ctx ctx = Context::withTimeout(Context::background(), 10s);
  ProcessResult died = runProcess(ctx, {kRecorder});
  EXPECT_EQ(died.output.size(), 1000u);
  EXPECT_EQ(died.err.message(), "exit status 3");

  ::unlink((r.bin.logDir() + "/pw-record.die").c_str());
  // With the byte count removed, only the exit status is left, and the process ends before its
  // first byte although the samples are still there.
  ProcessResult failed = runProcess(ctx, {kRecorder});
  ctx->cancel();
  EXPECT_EQ(failed.output, "");
  EXPECT_EQ(failed.err.message(), "exit status 3");
}

TEST(SecretToolStandIn, AnswersOnlyTheDictationEntryAndNeverLogsTheKey) {
  TempHome home;
  StandIns bin(home);
  bin.install("secret-tool");
  const std::vector<std::string> lookup = {"secret-tool", "lookup", "application", "groq-dictation", "provider", "groq"};
  auto ctx = Context::background();

  // No key has been stored yet, so the right query fails, with no output.
  ProcessResult none = runProcess(ctx, {lookup});
  EXPECT_EQ(none.err.message(), "exit status 1");
  EXPECT_EQ(none.output, "");

  bin.put("secret-tool.key", "gsk_stand_in_secret\n");
  ProcessResult found = runProcess(ctx, {lookup});
  EXPECT_TRUE(found.err.ok()) << found.err.message();
  EXPECT_EQ(found.output, "gsk_stand_in_secret\n");

  // The key is still stored, so this failure comes from the application name alone.
  ProcessResult other = runProcess(ctx, {{"secret-tool", "lookup", "application", "other", "provider", "groq"}});
  EXPECT_EQ(other.err.message(), "exit status 1");
  EXPECT_EQ(other.output, "");

  // Three logged calls show that the log is really being written; otherwise the missing key below
  // would prove nothing.
  EXPECT_EQ(bin.calls("secret-tool").size(), 3u);
  EXPECT_EQ(bin.log("secret-tool").find("gsk_stand_in_secret"), std::string::npos);
}

TEST(WpctlStandIn, AnswersTheVolumeQuery) {
  TempHome home;
  StandIns bin(home);
  bin.install("wpctl");
  auto ctx = Context::background();
  ProcessResult ok = runProcess(ctx, {{"wpctl", "get-volume", "@DEFAULT_AUDIO_SOURCE@"}});
  EXPECT_TRUE(ok.err.ok()) << ok.err.message();
  EXPECT_EQ(ok.output, "Volume: 1.00\n");
  ProcessResult wrong = runProcess(ctx, {{"wpctl", "status"}});
  EXPECT_EQ(wrong.err.message(), "exit status 1");
  // The suffix picks the third call. The refused "status" query counts as the second, so the next
  // query fails with 2 and the one after it succeeds again.
  bin.put("wpctl.exit.3", "2");
  EXPECT_EQ(runProcess(ctx, {{"wpctl", "get-volume", "@DEFAULT_AUDIO_SOURCE@"}}).err.message(), "exit status 2");
  EXPECT_TRUE(runProcess(ctx, {{"wpctl", "get-volume", "@DEFAULT_AUDIO_SOURCE@"}}).err.ok())
      << "the fourth call has no switch of its own";
}

}  // namespace
}  // namespace voxlet
