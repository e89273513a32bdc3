#include "session/recording_buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/fd.h"
#include "base/process.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

std::string samples(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) {
    auto u = static_cast<uint16_t>(static_cast<int16_t>(v));
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

TEST(RecordingBufferTest, PeakIsTheLargestMagnitudeOfWholeSamples) {
  RecordingBuffer m(nullptr, nullptr);
  m.write(samples({3, -31, 12}));
  EXPECT_EQ(m.peak(), 31);
  m.write(samples({-32768}));
  EXPECT_EQ(m.peak(), 32768);
  m.write(std::string("\x7F", 1));  // a lone odd byte is stored, not measured
  EXPECT_EQ(m.peak(), 32768);
  EXPECT_EQ(m.size(), 9u);
}

TEST(RecordingBufferTest, ReadFromCopiesEveryByteInOrder) {
  Fd r, w;
  ASSERT_TRUE(makePipe(r, w).ok());
  std::string pcm = testing::tonePcm(16000, 5000);
  std::thread writer([&] {
    ASSERT_TRUE(writeAll(w.get(), pcm.data(), pcm.size()).ok());
    w.reset();
  });
  RecordingBuffer m(nullptr, nullptr);
  m.readFrom(r.get());
  writer.join();
  EXPECT_EQ(m.contents(), pcm);
  EXPECT_NEAR(m.peak(), 5000, 1);

  // Taken out whole; the size recorded stays.
  EXPECT_EQ(m.take(), pcm);
  EXPECT_EQ(m.size(), pcm.size());
  EXPECT_EQ(m.contents(), "");
}

}  // namespace
}  // namespace voxlet

namespace voxlet {
namespace {

// A recorder far faster than real time: the buffer stops a little above two
// minutes of audio, and the recorder is left waiting on its pipe.
TEST(RecordingBufferTest, RecordingStopsGrowingAboveTwoMinutes) {
  Ctx ctx = Context::withTimeout(Context::background(), std::chrono::seconds(30));
  auto recorder = Child::start(ctx, {{"cat", "/dev/zero"}}, Child::Pipes{false, true});
  ASSERT_TRUE(recorder.ok()) << recorder.err.message();
  RecordingBuffer m(nullptr, nullptr);
  m.readFrom(recorder.value->stdoutFd());
  EXPECT_EQ(m.size(), kMaxRecordingBytes);
  EXPECT_GE(kMaxRecordingBytes, 120u * 32000u);
  EXPECT_TRUE(recorder.value->kill());  // still running, blocked on the full pipe
}

}  // namespace
}  // namespace voxlet
