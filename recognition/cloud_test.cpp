#include "recognition/cloud.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/unicode.h"
#include "recognition/audio.h"
#include "recognition/http_client.h"
#include "recognition/network.h"
#include "testing/fake_cloud.h"
#include "testing/harness.h"

namespace voxlet {
namespace {

namespace vt = voxlet::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kEnglishList =
    "Linux kernel, kernel panic, initramfs, GRUB, dmesg, journalctl, pacman, TCP port, localhost, HTTP status, "
    "IP address, PipeWire, Hyprland, Omarchy, Groq Whisper Turbo, OpenAI, Codex, GitHub, CLI, API, T3 Code, "
    "Chrome, WhatsApp, Wayland, TypeScript, Python, JavaScript, Docker, Kubernetes, Vercel, PostgreSQL, systemd, "
    "Bash, C++, Rust, Go. ";
const std::string kMixedList =
    "தமிழ், English, சரி, பண்ணுங்க, code, Linux kernel, GitHub, API, Hyprland, deploy, server. ";
const std::string kRefusal = "cloud processing disabled or missing key";

// Silence, a loud tone, silence: trimming keeps 0.3 s of each quiet edge.
std::string speechClip(double leadSeconds, double toneSeconds, double tailSeconds) {
  auto samples = [](double s) { return static_cast<size_t>(s * 16000); };
  return vt::silencePcm(samples(leadSeconds)) + vt::tonePcm(samples(toneSeconds), 8000) +
         vt::silencePcm(samples(tailSeconds));
}

std::vector<std::string> lowerNames(const vt::RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) {
    std::string n = name;
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every request behaves the same whether libcurl runs in this process or
// in the daemon's network helper, a real `voxlet net-helper` process.
enum class Kind { InProcess, Helper };

Groq groqOf(Kind kind, std::chrono::milliseconds timeout) {
  if (kind == Kind::InProcess) return newGroq("gsk_test", timeout);
  ProcessSpec helper({VOXLET_BINARY, "net-helper"});
  return Groq{"gsk_test", newHelperClient(helper, timeout, 60s), std::make_shared<CloudGate>()};
}

// A home with settings, the fake cloud and a client pointed at it. The client
// goes first on tear-down, so the server finds its connections closed.
struct CloudTest : ::testing::TestWithParam<Kind> {
  vt::TempHome home;
  vt::FakeCloud cloud;
  Groq groq = groqOf(GetParam(), 5s);
  Ctx ctx = Context::background();

  Result<std::string> hearShortClip() { return hear(groq, ctx, speechClip(0.5, 1.0, 0.5)); }
};

// ---------------------------------------------------------------------------
// The transcription request

TEST_P(CloudTest, TranscriptionSendsOnlyTheNeededHeadersAndCleansTheText) {
  cloud.answer("audio/transcriptions", vt::Reply::transcript("  Hello,\tworld\x01  again "));
  Result<std::string> r = hearShortClip();
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value, "Hello, world again");

  auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/openai/v1/audio/transcriptions");
  EXPECT_THAT(lowerNames(req), ElementsAre("authorization", "content-length", "content-type", "host"));
  EXPECT_EQ(req.header("Authorization"), "Bearer gsk_test");
  ASSERT_EQ(req.boundary.size(), 32u);
  EXPECT_EQ(req.header("Content-Type"), "multipart/form-data; boundary=" + req.boundary);
  EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body.size()));
  EXPECT_EQ(req.multipartError, "");
}

// The session shows its "Transcribing" note through this hook once the
// upload is under way: once per request, and never for a request that sends
// nothing.
TEST_P(CloudTest, SendingHookRunsOnceForAFormThatGoesOut) {
  int sent = 0;
  auto count = [&] { ++sent; };
  ASSERT_TRUE(hear(groq, ctx, speechClip(0.5, 5.0, 0.5), count).ok());
  EXPECT_EQ(sent, 1);
  ASSERT_EQ(cloud.requests().size(), 1u);

  sent = 0;
  EXPECT_FALSE(hear(groq.withKey(""), ctx, speechClip(0.5, 1.0, 0.5), count).ok());
  ::setenv("VOXLET_API_BASE", "http://0.0.0.0:1/openai/v1/", 1);
  EXPECT_FALSE(hear(groq, ctx, speechClip(0.5, 1.0, 0.5), count).ok());
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_P(CloudTest, BoundaryIsDrawnAfreshAndAbsentFromTheContent) {
  ASSERT_TRUE(hearShortClip().ok());
  ASSERT_TRUE(hearShortClip().ok());
  auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].boundary, reqs[1].boundary);
  for (const auto& req : reqs) {
    ASSERT_FALSE(req.parts.empty());
    for (const auto& part : req.parts) EXPECT_EQ(part.body.find(req.boundary), std::string::npos);
  }
}

struct FormCase {
  std::string language;
  std::string hints;
  std::string quality;
  std::string model;
  std::optional<std::string> prompt;
  std::optional<std::string> languageField;
};

TEST_P(CloudTest, FormFieldsFollowTheSettings) {
  const std::string turbo = "whisper-large-v3-turbo";
  const std::vector<FormCase> cases = {
      {"en", "", "", turbo, "Linux kernel, kernel panic, initramfs, GRUB, dmesg, journalctl, pacman, TCP port, "
                            "localhost, HTTP status, IP address, PipeWire, Hyprland, Omarchy, Groq Whisper Turbo, "
                            "OpenAI, Codex, GitHub, CLI, API, T3 Code, Chrome, WhatsApp, Wayland, TypeScript, Python, "
                            "JavaScript, Docker, Kubernetes, Vercel, PostgreSQL, systemd, Bash, C++, Rust, Go.",
       "en"},
      {"auto", "", "", turbo, kEnglishList.substr(0, kEnglishList.size() - 1), std::nullopt},
      {"", "", "", turbo, kEnglishList.substr(0, kEnglishList.size() - 1), std::nullopt},
      {"mix", "", "", turbo, kMixedList.substr(0, kMixedList.size() - 1), std::nullopt},
      {"mix", "Tanglish", "", turbo, kMixedList + "Tanglish", std::nullopt},
      {"en", "Voxlet  Quickshell\n", "", turbo, kEnglishList + "Voxlet Quickshell", "en"},
      {"de", "Kubernetes Helm", "", turbo, "Kubernetes Helm", "de"},
      {"de", "", "", turbo, std::nullopt, "de"},
      {"fr", " \t\x01\n\u200b ", "", turbo, std::nullopt, "fr"},
      {"EN", "", "", turbo, std::nullopt, std::nullopt},
      {"en", "", "precise", "whisper-large-v3", kEnglishList.substr(0, kEnglishList.size() - 1), "en"},
      {"en", "", "Precise", turbo, kEnglishList.substr(0, kEnglishList.size() - 1), "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("language \"" + c.language + "\" hints \"" + c.hints + "\" quality \"" + c.quality + "\"");
    home.setSetting("language", c.language);
    home.setSetting("hints.txt", c.hints);
    home.setSetting("quality", c.quality);
    cloud.clear();
    Result<std::string> r = hearShortClip();
    ASSERT_TRUE(r.ok()) << r.err.message();
    auto reqs = cloud.requests("audio/transcriptions");
    ASSERT_EQ(reqs.size(), 1u);
    const auto& req = reqs[0];
    ASSERT_EQ(req.multipartError, "");

    std::vector<std::string> order = {"model", "temperature"};
    if (c.prompt) order.push_back("prompt");
    if (c.languageField) order.push_back("language");
    order.push_back("file");
    EXPECT_EQ(req.partNames(), order);

    EXPECT_EQ(req.part("model")->body, c.model);
    EXPECT_EQ(req.part("temperature")->body, "0");
    if (c.prompt) {
      EXPECT_EQ(req.part("prompt")->body, *c.prompt);
    }
    if (c.languageField) {
      EXPECT_EQ(req.part("language")->body, *c.languageField);
    }
    for (const auto& part : req.parts) {
      if (part.name == "file") continue;
      EXPECT_THAT(part.headers,
                  ElementsAre(std::pair<std::string, std::string>("Content-Disposition",
                                                                  "form-data; name=\"" + part.name + "\"")));
    }
  }
}

TEST_P(CloudTest, ShortClipGoesAsWavOfTheTrimmedSamples) {
  std::string clip = speechClip(1.0, 1.0, 1.0);
  std::string_view trimmed = trimEdges(clip);
  ASSERT_LT(trimmed.size(), clip.size());

  ASSERT_TRUE(hear(groq, ctx, clip).ok());
  auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const vt::RecordedPart* file = reqs[0].part("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "speech.wav");
  EXPECT_THAT(file->headers,
              ElementsAre(std::pair<std::string, std::string>("Content-Disposition",
                                                              "form-data; name=\"file\"; filename=\"speech.wav\""),
                          std::pair<std::string, std::string>("Content-Type", "application/octet-stream")));
  EXPECT_EQ(file->body, wavHeader(trimmed.size()) + std::string(trimmed));
}

TEST_P(CloudTest, LongClipGoesAsFlacThatDecodesToTheTrimmedSamples) {
  std::string clip = speechClip(1.0, 5.0, 1.0);
  std::string trimmed(trimEdges(clip));
  ASSERT_GE(trimmed.size(), 4 * kBytesPerSecond);
  ASSERT_LT(trimmed.size(), clip.size());

  // The encoder has 120 ms; on a machine busy with builds one run may miss
  // that and fall back to WAV, which is then checked as such.
  bool sawFlac = false;
  for (int attempt = 0; attempt < 3 && !sawFlac; ++attempt) {
    cloud.clear();
    ASSERT_TRUE(hear(groq, ctx, clip).ok());
    auto reqs = cloud.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const vt::RecordedPart* file = reqs[0].part("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->contentType, "application/octet-stream");
    if (file->filename == "speech.wav") {
      EXPECT_EQ(file->body, wavHeader(trimmed.size()) + trimmed);
      continue;
    }
    ASSERT_EQ(file->filename, "speech.flac");
    sawFlac = true;
    ASSERT_EQ(file->body.compare(0, 4, "fLaC"), 0);
    EXPECT_LT(file->body.size(), trimmed.size());
    ProcessResult decoded = runProcess(
        ctx, ProcessSpec({"flac", "-d", "-s", "--force-raw-format", "--endian=little", "--sign=signed", "-c", "-"}),
        file->body);
    ASSERT_TRUE(decoded.err.ok()) << decoded.err.message();
    EXPECT_TRUE(decoded.output == trimmed) << "decoded " << decoded.output.size() << " bytes, want " << trimmed.size();
  }
  EXPECT_TRUE(sawFlac);
}

// ---------------------------------------------------------------------------
// Bad answers

struct BadAnswer {
  const char* what;
  vt::Reply reply;
  std::string error;  // exact, or a prefix when `prefix`
  bool prefix = false;
};

TEST_P(CloudTest, BadTranscriptionAnswersAreErrors) {
  const std::string huge(2 * 1048576, 'a');
  const std::vector<BadAnswer> cases = {
      {"500", vt::Reply::error(500), "Groq HTTP 500"},
      {"401", vt::Reply::error(401), "Groq HTTP 401"},
      {"302 with a body", vt::Reply::raw("{\"text\":\"moved\"}", 302), "Groq HTTP 302"},
      {"not json", vt::Reply::raw("<html>busy</html>"), "invalid json", true},
      {"empty body", vt::Reply::raw(""), "invalid json", true},
      {"value longer than 1 MiB", vt::Reply::raw("{\"text\":\"" + huge + "\"}"), "invalid json", true},
      {"number running past 1 MiB", vt::Reply::raw(std::string(1048576 + 10, '7')), "invalid json", true},
      {"text of the wrong type", vt::Reply::raw("{\"text\": 5}"), "json", true},
      {"array instead of object", vt::Reply::raw("[\"hello\"]"), "json", true},
      {"string instead of object", vt::Reply::raw("\"hello\""), "json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud.answer("audio/transcriptions", c.reply);
    Result<std::string> r = hearShortClip();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.value.empty()) << r.value.size() << " bytes";
    if (c.prefix) {
      EXPECT_THAT(r.err.message(), StartsWith(c.error));
    } else {
      EXPECT_EQ(r.err.message(), c.error);
    }
  }
}

TEST_P(CloudTest, OnlyTheFirstJsonValueWithinTheLimitIsRead) {
  const std::vector<std::pair<vt::Reply, std::string>> cases = {
      {vt::Reply::raw("{\"text\":\"ok\"} and then " + std::string(2 * 1048576, 'x')), "ok"},
      {vt::Reply::raw("{\"text\":\"first\"}{\"text\":\"second\"}"), "first"},
      {vt::Reply::raw("{\"TEXT\":\"loud\",\"other\":[1,2]}"), "loud"},
      {vt::Reply::raw("{\"text\":null}"), ""},
      {vt::Reply::raw("null"), ""},
      {vt::Reply::raw("{\"text\":\"" + std::string(1048576 - 20, 'b') + "\"}"), std::string(1048576 - 20, 'b')},
  };
  for (const auto& [reply, want] : cases) {
    SCOPED_TRACE(reply.body.substr(0, 40));
    cloud.answer("audio/transcriptions", reply);
    Result<std::string> r = hearShortClip();
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_TRUE(r.value == want) << r.value.substr(0, 40);
  }
}

TEST_P(CloudTest, SlowAnswerEndsAtTheContextDeadline) {
  vt::Reply slow = vt::Reply::transcript("late");
  slow.delay = 20s;
  cloud.answer("audio/transcriptions", slow);
  Ctx deadline = Context::withTimeout(ctx, 300ms);
  auto start = Clock::now();
  Result<std::string> r = hear(groq, deadline, speechClip(0.5, 1.0, 0.5));
  auto took = Clock::now() - start;
  deadline->cancel();
  EXPECT_TRUE(r.err.is(errDeadlineExceeded())) << r.err.message();
  EXPECT_EQ(r.value, "");
  EXPECT_LT(took, 3s);
}

TEST_P(CloudTest, ClientTimeOutCoversTheWholeExchange) {
  Groq quick = groqOf(GetParam(), 300ms);
  vt::Reply slow = vt::Reply::transcript("late");
  slow.delay = 20s;
  cloud.answer("audio/transcriptions", slow);
  auto start = Clock::now();
  Result<std::string> r = hear(quick, ctx, speechClip(0.5, 1.0, 0.5));
  EXPECT_LT(Clock::now() - start, 3s);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.err.is(errDeadlineExceeded()));
  EXPECT_THAT(r.err.message(), HasSubstr("timed out"));
}

TEST_P(CloudTest, CancellingTheContextEndsTheRequestAtOnce) {
  vt::Reply slow = vt::Reply::transcript("late");
  slow.delay = 20s;
  cloud.answer("audio/transcriptions", slow);
  Ctx cancel = Context::withCancel(ctx);
  std::jthread canceller([&] {
    vt::eventually([&] { return !cloud.requests().empty(); });
    cancel->cancel();
  });
  auto start = Clock::now();
  Result<std::string> r = hear(groq, cancel, speechClip(0.5, 1.0, 0.5));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(r.err.is(errCanceled())) << r.err.message();
  EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_P(CloudTest, AnEndedContextSendsNothing) {
  Ctx cancel = Context::withCancel(ctx);
  cancel->cancel();
  Result<std::string> r = hear(groq, cancel, speechClip(0.5, 1.0, 0.5));
  EXPECT_TRUE(r.err.is(errCanceled()));
  Json out;
  EXPECT_TRUE(post(groq, cancel, "chat/completions", "application/json", "{}", out).is(errCanceled()));
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_P(CloudTest, UnreachableServerIsATransportError) {
  // A port bound but not listening refuses connections, and stays ours.
  Fd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(held.valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(held.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::setenv("VOXLET_API_BASE", ("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/openai/v1/").c_str(), 1);
  Result<std::string> r = hearShortClip();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.message(), kRefusal);
  EXPECT_THAT(r.err.message(), ::testing::Not(StartsWith("Groq HTTP")));
  EXPECT_TRUE(std::islower(static_cast<unsigned char>(r.err.message()[0]))) << r.err.message();
}

// ---------------------------------------------------------------------------
// Refusals and the API base

TEST_P(CloudTest, OfflineEngineOrEmptyKeyRefusesWithoutSending) {
  Groq keyless = groq.withKey("");
  Json out;
  EXPECT_EQ(post(keyless, ctx, "chat/completions", "application/json", "{}", out).message(), kRefusal);
  EXPECT_EQ(hear(keyless, ctx, speechClip(0.5, 1.0, 0.5)).err.message(), kRefusal);
  warm(keyless, ctx);

  home.setSetting("engine", "offline");
  EXPECT_EQ(post(groq, ctx, "chat/completions", "application/json", "{}", out).message(), kRefusal);
  Result<std::string> r = hear(groq, ctx, speechClip(0.5, 1.0, 0.5));
  EXPECT_EQ(r.err.message(), kRefusal);
  EXPECT_EQ(r.value, "");
  EXPECT_EQ(chat(groq, ctx, "Fix.", "text").err.message(), kRefusal);
  warm(groq, ctx);

  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(cloud.connections(), 0u);

  // "Offline" is not "offline".
  home.setSetting("engine", "Offline");
  EXPECT_TRUE(hearShortClip().ok());
}

TEST_P(CloudTest, RefusedBasesSendNothing) {
  // Every address here would still land on this machine (0.0.0.0 reaches the
  // local host), so a client that failed to refuse would show up at the fake.
  const std::string port = std::to_string(cloud.port());
  const std::vector<std::string> bases = {
      "http://0.0.0.0:" + port + "/openai/v1/",
      "http://user:pw@127.0.0.1:" + port + "/openai/v1/",
      "ftp://127.0.0.1:" + port + "/openai/v1/",
      "no address at all",
  };
  Json out;
  for (const auto& base : bases) {
    SCOPED_TRACE(base);
    ::setenv("VOXLET_API_BASE", base.c_str(), 1);
    Error err = post(groq, ctx, "chat/completions", "application/json", "{}", out);
    EXPECT_FALSE(err.ok());
    EXPECT_NE(err.message(), kRefusal);
    EXPECT_FALSE(hear(groq, ctx, speechClip(0.5, 1.0, 0.5)).ok());
    warm(groq, ctx);
  }
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(cloud.connections(), 0u);
}

TEST_P(CloudTest, LocalhostBaseWithoutTrailingSlashReachesTheFake) {
  ::setenv("VOXLET_API_BASE", ("http://localhost:" + std::to_string(cloud.port()) + "/openai/v1").c_str(), 1);
  ASSERT_TRUE(hearShortClip().ok());
  auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/openai/v1/audio/transcriptions");
}

TEST(CloudApiBase, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    const char* env;  // null: unset
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {nullptr, "https://api.groq.com/openai/v1/"},
      {"", "https://api.groq.com/openai/v1/"},
      {"https://api.groq.com/openai/v1", "https://api.groq.com/openai/v1/"},
      {"https://proxy.example.org:8443/groq/", "https://proxy.example.org:8443/groq/"},
      {"http://127.0.0.1:8080/openai/v1/", "http://127.0.0.1:8080/openai/v1/"},
      {"http://127.200.3.4/v1", "http://127.200.3.4/v1/"},
      {"http://localhost:9/", "http://localhost:9/"},
      {"http://LocalHost/", "http://LocalHost/"},
      {"http://[::1]:9/x/", "http://[::1]:9/x/"},
      {"http://example.com/openai/v1/", std::nullopt},
      {"http://10.0.0.1/", std::nullopt},
      {"http://192.168.1.5:8080/", std::nullopt},
      {"http://128.0.0.1/", std::nullopt},
      {"http://127.0.0.1.example.com/", std::nullopt},
      {"http://127.0.0.080/", std::nullopt},  // not an address: the resolver would look it up as a name
      {"http://localhost.example.com/", std::nullopt},
      {"http://[::2]/", std::nullopt},
      {"http://user:secret@127.0.0.1/", std::nullopt},
      {"https://api.groq.com/openai/v1/?x=1", std::nullopt},
      {"ftp://127.0.0.1/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"api.groq.com/openai/v1/", std::nullopt},
      {"not a url", std::nullopt},
  };
  const char* old = std::getenv("VOXLET_API_BASE");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env)
      ::setenv("VOXLET_API_BASE", c.env, 1);
    else
      ::unsetenv("VOXLET_API_BASE");
    Result<std::string> base = apiBase();
    if (c.want) {
      EXPECT_TRUE(base.ok()) << base.err.message();
      EXPECT_EQ(base.value, *c.want);
    } else {
      EXPECT_FALSE(base.ok()) << base.value;
    }
  }
  if (saved)
    ::setenv("VOXLET_API_BASE", saved->c_str(), 1);
  else
    ::unsetenv("VOXLET_API_BASE");
}

// ---------------------------------------------------------------------------
// Warm-up, connection reuse, cooling

TEST_P(CloudTest, WarmSendsABareHeadAndLeavesTheConnectionForTheUpload) {
  warm(groq, ctx);
  auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].path, "/");
  EXPECT_THAT(lowerNames(reqs[0]), ElementsAre("host"));

  ASSERT_TRUE(hearShortClip().ok());
  EXPECT_EQ(cloud.requests().size(), 2u);
  EXPECT_EQ(cloud.connections(), 1u);
}

TEST_P(CloudTest, WarmSkipsTheCloudWhileFallbackCools) {
  home.setSetting("engine", "fallback");
  groq.gate->retryAt = unixMillis() + 20000;
  warm(groq, ctx);
  EXPECT_TRUE(cloud.requests().empty());

  groq.gate->retryAt = 0;
  warm(groq, ctx);
  EXPECT_EQ(cloud.requests().size(), 1u);

  // Only fallback mode minds the gate.
  home.setSetting("engine", "groq");
  groq.gate->retryAt = unixMillis() + 20000;
  warm(groq, ctx);
  EXPECT_EQ(cloud.requests().size(), 2u);
}

TEST_P(CloudTest, SequentialRequestsShareOneConnection) {
  cloud.answer("chat/completions", vt::Reply::chat("fine"));
  ASSERT_TRUE(chat(groq, ctx, "Fix.", "one").ok());
  ASSERT_TRUE(chat(groq, ctx, "Fix.", "two").ok());
  ASSERT_TRUE(hearShortClip().ok());
  EXPECT_EQ(cloud.requests().size(), 3u);
  EXPECT_EQ(cloud.connections(), 1u);
}

TEST_P(CloudTest, ConcurrentRequestsFromSeveralThreads) {
  vt::Reply slowish = vt::Reply::chat("together");
  slowish.delay = 500ms;
  cloud.answer("chat/completions", slowish);
  std::vector<Result<std::string>> results(4);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i)
      threads.emplace_back([&, i] { results[i] = chat(groq, ctx, "Fix.", "text " + std::to_string(i)); });
  }
  for (const auto& r : results) {
    EXPECT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value, "together");
  }
  EXPECT_EQ(cloud.requests().size(), 4u);
  EXPECT_GE(cloud.connections(), 2u);  // they overlapped, so not one connection
}

TEST(CloudStatusLine, ExactlyThreeDigits) {
  struct Case {
    const char* line;
    int status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200},
      {"HTTP/2 429\r\n", 429},
      {"HTTP/1.1 503\n", 503},
      {"HTTP/1.0 404", 404},
      {"HTTP/2 1234567890123456789012\r\n", 0},  // would wrap a long
      {"HTTP/2 2000\r\n", 0},
      {"HTTP/2 20\r\n", 0},
      {"HTTP/2 099\r\n", 0},
      {"HTTP/2 -20\r\n", 0},
      {"HTTP/2\r\n", 0},
      {"HTTP/1.1 2x0 OK\r\n", 0},
      {"Content-Length: 200\r\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(httpStatus(c.line), c.status) << c.line;
}

TEST(CloudCooling, GateBoundaries) {
  Groq g = newGroq("gsk_test", 1s);
  EXPECT_FALSE(cooling(g));
  EXPECT_FALSE(cooling(Groq{"gsk_test", g.client, nullptr}));

  // retryAt equal to now is open; one millisecond ahead is closed. The check
  // counts only when the clock stayed on the same millisecond around it.
  bool checkedEqual = false, checkedAhead = false;
  for (int i = 0; i < 1000 && !(checkedEqual && checkedAhead); ++i) {
    int64_t now = unixMillis();
    g.gate->retryAt = now;
    bool equal = cooling(g);
    g.gate->retryAt = now + 1;
    bool ahead = cooling(g);
    if (unixMillis() != now) continue;
    EXPECT_FALSE(equal);
    EXPECT_TRUE(ahead);
    checkedEqual = checkedAhead = true;
  }
  EXPECT_TRUE(checkedEqual && checkedAhead);

  g.gate->retryAt = unixMillis() + 20000;
  EXPECT_TRUE(cooling(g));
  shiftClockForTesting(19000);
  EXPECT_TRUE(cooling(g));
  shiftClockForTesting(1000);
  EXPECT_FALSE(cooling(g));
  shiftClockForTesting(-20000);

  // Copies with another key share the gate.
  Groq other = g.withKey("gsk_other");
  other.gate->retryAt = unixMillis() + 60000;
  EXPECT_TRUE(cooling(g));
}

// ---------------------------------------------------------------------------
// Pure functions

TEST(CloudLanguageCodes, ExactlyTheListedCodes) {
  const std::string list =
      "af am ar as az ba be bg bn bo br bs ca cs cy da de el en es et eu fa fi fo fr gl gu ha he hi hr ht hu hy "
      "id is it ja jw ka kk km kn ko la lb ln lo lt lv mg mi mk ml mn mr ms mt my ne nl nn no oc pa pl ps pt ro "
      "ru sa sd si sk sl sn so sq sr su sv sw ta te tg th tk tl tr tt uk ur uz vi yi yo zh";
  std::set<std::string> listed;
  for (size_t i = 0; i < list.size(); i += 3) listed.insert(list.substr(i, 2));
  ASSERT_EQ(listed.size(), 98u);
  int accepted = 0;
  for (char a = 'a'; a <= 'z'; ++a)
    for (char b = 'a'; b <= 'z'; ++b) {
      std::string code{a, b};
      EXPECT_EQ(validLanguage(code), listed.count(code) == 1) << code;
      accepted += validLanguage(code);
    }
  EXPECT_EQ(accepted, 98);
  const std::vector<std::string> bad = {"", "e", "EN", "En", "eng", "en ", " en", "auto", "mix", "iw", "zh-CN",
                                        std::string("e\0", 2)};
  for (const auto& code : bad)
    EXPECT_FALSE(validLanguage(code)) << code;
}

TEST(CloudRecognitionHint, ListsAndTheUserHints) {
  vt::TempHome home;
  const std::string english = kEnglishList.substr(0, kEnglishList.size() - 1);
  const std::string hundred = std::string("Zoë ") + std::string(96, 'x');     // 100 code points, 101 bytes
  const std::string hundredOne = hundred + "y";                               // 101 code points
  const std::string cleansToHundred = "Zoë \t\n  " + std::string(96, 'x');   // 100 after cleaning
  ASSERT_EQ(runeCount(hundred), 100u);
  struct Case {
    std::string language, hints, want;
  };
  const std::vector<Case> cases = {
      {"en", "", english},
      {"auto", "", english},
      {"", "", english},
      {"en", hundred, kEnglishList + hundred},
      {"en", cleansToHundred, kEnglishList + hundred},
      {"en", hundredOne, english},
      {"de", hundredOne, ""},
      {"de", hundred, hundred},
      {"mix", "", kMixedList.substr(0, kMixedList.size() - 1)},
      {"mix", "Chennai", kMixedList + "Chennai"},
      {"fr", "  \t\n\x07 ", ""},
      {"en", "\x01\u200b  ", english},
      {"MIX", "Chennai", "Chennai"},
      {"En", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("language \"" + c.language + "\" hints \"" + c.hints + "\"");
    home.setSetting("hints.txt", c.hints);
    EXPECT_EQ(recognitionHint(c.language), c.want);
  }
}

// ---------------------------------------------------------------------------
// Chat

TEST(CloudChatRequestBody, MembersInTheServiceOrder) {
  EXPECT_EQ(chatRequestBody("Fix the text.", "hello <world> & \"quotes\"\n"),
            "{\"include_reasoning\":false,\"messages\":[{\"content\":\"Fix the text.\",\"role\":\"system\"},"
            "{\"content\":\"hello <world> & \\\"quotes\\\"\\n\",\"role\":\"user\"}],\"model\":\"openai/gpt-oss-20b\","
            "\"reasoning_effort\":\"low\",\"temperature\":0}");
  // Invalid UTF-8 is replaced rather than breaking the body.
  Result<Json> parsed = parseJson(chatRequestBody("a\xff", "b"));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value["messages"][0]["content"], "a\uFFFD");
}

TEST_P(CloudTest, ChatSendsTheBodyWithJsonHeaders) {
  cloud.answer("chat/completions", vt::Reply::chat("  Fixed text.\n "));
  Result<std::string> r = chat(groq, ctx, "Fix it.", "fixd text");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value, "Fixed text.");
  auto reqs = cloud.requests("chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/openai/v1/chat/completions");
  EXPECT_EQ(reqs[0].body, chatRequestBody("Fix it.", "fixd text"));
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer gsk_test");
  EXPECT_THAT(lowerNames(reqs[0]), ElementsAre("authorization", "content-length", "content-type", "host"));
}

TEST_P(CloudTest, ChatRepliesCountOnlyWhenFinishedWithStop) {
  const std::string huge(2 * 1048576, 'c');
  struct Case {
    const char* what;
    vt::Reply reply;
    std::optional<std::string> want;  // nullopt: an error
  };
  const std::vector<Case> cases = {
      {"stop", vt::Reply::chat("\t Done. \n"), "Done."},
      {"empty content", vt::Reply::chat("   "), ""},
      {"cut off", vt::Reply::chat("Half a sen", "length"), std::nullopt},
      {"no finish reason", vt::Reply::raw("{\"choices\":[{\"message\":{\"content\":\"x\"}}]}"), std::nullopt},
      {"no choices", vt::Reply::raw("{\"choices\":[]}"), std::nullopt},
      {"no choices member", vt::Reply::raw("{\"id\":\"x\"}"), std::nullopt},
      {"invalid json", vt::Reply::raw("{\"choices\":[{"), std::nullopt},
      {"huge", vt::Reply::raw("{\"choices\":[{\"message\":{\"content\":\"" + huge + "\"},\"finish_reason\":\"stop\"}]}"),
       std::nullopt},
      {"status", vt::Reply::error(429), std::nullopt},
      {"members in other case",
       vt::Reply::raw("{\"Choices\":[{\"Message\":{\"Content\":\" ok \"},\"Finish_Reason\":\"stop\"}]}"), "ok"},
      {"first choice counts",
       vt::Reply::raw("{\"choices\":[{\"message\":{\"content\":\"a\"},\"finish_reason\":\"length\"},"
                      "{\"message\":{\"content\":\"b\"},\"finish_reason\":\"stop\"}]}"),
       std::nullopt},
      {"choices not a list", vt::Reply::raw("{\"choices\":{\"message\":\"x\"}}"), std::nullopt},
      {"content not text", vt::Reply::raw("{\"choices\":[{\"message\":{\"content\":7},\"finish_reason\":\"stop\"}]}"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud.answer("chat/completions", c.reply);
    Result<std::string> r = chat(groq, ctx, "Fix.", "text");
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.err.message();
      EXPECT_TRUE(r.value == *c.want) << r.value.substr(0, 60);
    } else {
      EXPECT_FALSE(r.ok()) << r.value.substr(0, 60);
      EXPECT_TRUE(r.value.empty()) << r.value.size() << " bytes";
    }
  }
  cloud.answer("chat/completions", vt::Reply::error(429));
  EXPECT_EQ(chat(groq, ctx, "Fix.", "text").err.message(), "Groq HTTP 429");
}

TEST_P(CloudTest, QueuedAnswersComeBeforeTheStandingOne) {
  cloud.answer("chat/completions", vt::Reply::chat("standing"));
  cloud.queue("chat/completions", vt::Reply::error(503));
  cloud.queue("chat/completions", vt::Reply::chat("second"));
  EXPECT_EQ(chat(groq, ctx, "Fix.", "a").err.message(), "Groq HTTP 503");
  EXPECT_EQ(chat(groq, ctx, "Fix.", "b").value, "second");
  EXPECT_EQ(chat(groq, ctx, "Fix.", "c").value, "standing");
}

INSTANTIATE_TEST_SUITE_P(Clients, CloudTest, ::testing::Values(Kind::InProcess, Kind::Helper),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::InProcess ? "InProcess" : "Helper";
                         });

}  // namespace
}  // namespace voxlet
