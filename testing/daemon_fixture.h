// The daemon world as a test fixture: a fresh HOME and world for each test,
// and a daemon that must print nothing while it serves.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/daemon_world.h"

namespace voxlet::testing {

class DaemonWorldTest : public ::testing::Test, protected DaemonHome, protected DaemonWorld {
 protected:
  explicit DaemonWorldTest(DaemonOptions options = {}) : DaemonWorld(home, std::move(options)) {}

  void TearDown() override {
    stopDaemon();
    // The daemon prints nothing while it serves (a sanitizer report would
    // land here too).
    EXPECT_EQ(home.read("daemon.out"), "");
  }

  // Starts the daemon (see DaemonWorld::startDaemon); fails the test when it
  // does not answer.
  void startDaemon(const std::string& wrapper = "", uid_t as = 0, const std::string& before = "") {
    ASSERT_TRUE(DaemonWorld::startDaemon(wrapper, as, before)) << home.read("daemon.out");
  }

  // Stops the daemon and waits until every thread of it has stopped.
  void freeze() const {
    ASSERT_EQ(::kill(daemon->pid(), SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] {
      for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon->pid()) + "/task")) {
        std::ifstream in(t.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'T') return false;
      }
      return true;
    }));
  }

  // The texts of the notifications shown so far, oldest first.
  std::vector<std::string> notifications() const {
    std::vector<std::string> texts;
    for (const auto& call : bin.calls("notify-send"))
      if (!call.argv.empty()) texts.push_back(call.argv.back());
    return texts;
  }
  // The latest notification, "" before the first.
  std::string lastNotification() const {
    std::vector<std::string> all = notifications();
    return all.empty() ? "" : all.back();
  }

  // Starts a recording and waits until the recorder has written its whole
  // sound.
  void record() {
    std::filesystem::remove(std::filesystem::path(bin.logDir()) / "pw-record.written");
    ASSERT_EQ(voxlet("start").out, "listening\n");
    ASSERT_TRUE(eventually([&] { return !bin.log("pw-record.written").empty(); })) << bin.log("notify-send");
  }
};

}  // namespace voxlet::testing
