// Tests of cloud requests run each case through both HTTP clients: libcurl
// in this process, and the daemon's network helper, a real `voxlet
// net-helper` process. A test file derives its own fixture and instantiates
// it over kCloudClients.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "cloud/cloud.h"
#include "cloud/network.h"
#include "testing/fake_cloud.h"
#include "testing/harness.h"

namespace voxlet::testing {

enum class CloudClient { InProcess, Helper };

// A value with a new client of the kind and a new gate, keyed "gsk_test".
inline Groq groqOf(CloudClient kind, std::chrono::milliseconds timeout) {
  using namespace std::chrono_literals;
  if (kind == CloudClient::InProcess) return newGroq("gsk_test", timeout);
  ProcessSpec helper({VOXLET_BINARY, kNetworkHelperWord});
  return Groq{"gsk_test", newHelperClient(helper, timeout, 60s), std::make_shared<CloudGate>()};
}

// The request's header names in lower case, sorted.
inline std::vector<std::string> lowerNames(const RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) {
    std::string n = name;
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A home with settings, the fake cloud and a client pointed at it. The client
// goes first on tear-down, so the server finds its connections closed.
struct CloudClientTest : ::testing::TestWithParam<CloudClient> {
  TempHome home;
  FakeCloud cloud;
  Groq groq = groqOf(GetParam(), std::chrono::seconds(5));
  Ctx ctx = Context::background();
};

inline const auto kCloudClients = ::testing::Values(CloudClient::InProcess, CloudClient::Helper);

inline std::string cloudClientName(const ::testing::TestParamInfo<CloudClient>& info) {
  return info.param == CloudClient::InProcess ? "InProcess" : "Helper";
}

inline const std::string kCloudRefusal = "cloud processing disabled or missing key";

// API bases the clients refuse, each of which would still land on this
// machine at `port` (0.0.0.0 reaches the local host): a client that failed
// to refuse would show up at the fake cloud.
inline std::vector<std::string> refusedBases(int port) {
  const std::string p = std::to_string(port);
  return {
      "http://0.0.0.0:" + p + "/openai/v1/",
      "http://user:pw@127.0.0.1:" + p + "/openai/v1/",
      "ftp://127.0.0.1:" + p + "/openai/v1/",
      "no address at all",
  };
}

}  // namespace voxlet::testing
