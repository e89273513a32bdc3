// The preview state on its own, with the embedded caption program running
// against the fake model pack.
#include "recognition/captions.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "testing/harness.h"
#include "testing/model_pack.h"

namespace voxlet {
namespace {

using namespace std::chrono_literals;

class CaptionsUnitTest : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, a write to a child that has already exited fails with an error that
  // read() can return, instead of ending the test process.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  // Declared before the pack, which is built inside it and so must be destroyed first.
  testing::TempHome home;
  testing::FakeModelPack pack{home};
  size_t loads() const { return pack.records("sherpa_onnx", "load").size(); }
};

TEST_F(CaptionsUnitTest, EachFrameRearmsTheIdleTimer) {
  Captions captions(400ms);
  const std::string frame = testing::silencePcm(1600);
  // Frames closer together than the idle time, over several idle times.
  for (int i = 0; i < 6; ++i) {
    // The count runs on across frames, 25600 after the first and 33600 after the sixth. Were the
    // timer not rearmed, it would fire at 400 ms, during the second sleep, and a new process would
    // start counting again.
    auto draft = captions.read(Context::background(), "p", frame);
    ASSERT_TRUE(draft.ok()) << draft.err.message();
    EXPECT_EQ(draft.value, "heard " + std::to_string(24000 + 1600 * (i + 1)) + " samples");
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(loads(), 1u);
  EXPECT_TRUE(testing::eventually([&] { return captions.workerPid() == -1; }, 3s));
}

TEST_F(CaptionsUnitTest, FramesFromManyThreadsShareOneProcess) {
  Captions captions(5s);
  std::vector<std::thread> senders;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&] {
      for (int k = 0; k < 3; ++k)
        if (captions.read(Context::background(), "p", testing::silencePcm(800)).ok()) answered++;
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(answered.load(), 12);
  EXPECT_EQ(loads(), 1u);
  // Every frame reached the one stream, one at a time.
  auto last = captions.read(Context::background(), "p", testing::silencePcm(800));
  // Twelve frames from the threads and this one make 24000 + 10400 = 34400. Equal frame sizes keep
  // the sum independent of the order in which threads got their turn.
  EXPECT_EQ(last.value, "heard " + std::to_string(24000 + 13 * 800) + " samples");
}

TEST_F(CaptionsUnitTest, RefusalsAreTheFixedError) {
  Captions captions;
  EXPECT_TRUE(captions.read(Context::background(), "", "ab").err.is(errLocalUnavailable()));
  // One byte past kMaxPreviewId.
  EXPECT_TRUE(captions.read(Context::background(), std::string(65, 'x'), "ab").err.is(errLocalUnavailable()));
  // Three bytes are an odd length, so no whole number of 16-bit samples.
  EXPECT_TRUE(captions.read(Context::background(), "x", "abc").err.is(errLocalUnavailable()));
  ASSERT_TRUE(captions.read(Context::background(), "x", "ab").ok());
  Error second = captions.read(Context::background(), "y", "ab").err;
  EXPECT_EQ(second.message(), "another live preview is open");
  EXPECT_FALSE(second.is(errLocalUnavailable()));
  pack.removeInterpreter();
  // Ending a preview needs no interpreter. With x closed, the next frame has to start a new
  // decoder, and that start is what fails.
  ASSERT_TRUE(captions.read(Context::background(), "x", "").ok());
  EXPECT_TRUE(captions.read(Context::background(), "x", "ab").err.is(errLocalUnavailable()));
}

TEST_F(CaptionsUnitTest, DecoderEndsWithItsInput) {
  auto started = newDecoder(Context::background());
  ASSERT_TRUE(started.ok()) << started.err.message();
  auto& decoder = *started.value;
  auto draft = decoder.read(Context::background(), testing::tonePcm(3200, 4000));
  ASSERT_TRUE(draft.ok()) << draft.err.message();
  EXPECT_EQ(draft.value, "heard 27200 samples with speech");
  // Taken before close(), because pid() is -1 without a child and kill(-1, 0) would address every
  // process it may signal.
  const pid_t pid = decoder.pid();
  decoder.close();
  // Signal 0 only tests for existence, and an unreaped zombie would still be found.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped
  EXPECT_FALSE(decoder.read(Context::background(), "ab").ok());
}

TEST_F(CaptionsUnitTest, HungRecogniserEndsWithItsDeadline) {
  // The stub prints a line that is no JSON string, then hangs.
  pack.setFault(testing::PackModule::kSherpa, testing::PackFault::kHang);
  Ctx ctx = Context::withTimeout(Context::background(), 1500ms);
  auto started = newDecoder(ctx);
  ASSERT_TRUE(started.ok());
  // This fails on the malformed reply line, not on the deadline, so the child is still hanging
  // afterwards.
  EXPECT_FALSE(started.value->read(Context::background(), "ab").ok());
  const pid_t pid = started.value->pid();
  EXPECT_TRUE(testing::eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Nobody has reaped the child yet, so once killed it may linger as a zombie, state Z after the
    // parenthesised name. An empty line means its entry is gone.
    return line.empty() || line.find(") Z") != std::string::npos;
  }, 10s)) << "still running after its deadline";
}

}  // namespace
}  // namespace voxlet
