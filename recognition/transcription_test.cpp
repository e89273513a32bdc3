// The transcription request through both clients: the form, the clip as it
// goes out, and the reply's transcript.
#include "recognition/transcription.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "base/process.h"
#include "recognition/audio.h"
#include "recognition/engine.h"
#include "testing/cloud_clients.h"
#include "testing/hint_lists.h"

namespace voxlet {
namespace {

namespace vt = voxlet::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using vt::kCloudRefusal;

// Each list ends in one separating character. Expected prompts with user hints append them
// directly; those without drop that last character.
const std::string& kEnglishList = voxlet::testing::kEnglishHintList;
const std::string& kMixedList = voxlet::testing::kMixedHintList;

// Silence, a loud tone, silence: trimming keeps 0.3 s of each quiet edge.
std::string speechClip(double leadSeconds, double toneSeconds, double tailSeconds) {
  // At 16000 samples a second, 0.5 s becomes 8000 samples.
  auto samples = [](double s) { return static_cast<size_t>(s * 16000); };
  return vt::silencePcm(samples(leadSeconds)) + vt::tonePcm(samples(toneSeconds), 8000) +
         vt::silencePcm(samples(tailSeconds));
}

// Every test on this fixture runs once for each client in the instantiation at the end.
// hearShortClip() gives no language, so the "language" setting decides.
struct TranscriptionTest : vt::CloudClientTest {
  Result<std::string> hearShortClip() { return hear(groq, ctx, speechClip(0.5, 1.0, 0.5)); }
};

// ---------------------------------------------------------------------------
// The transcription request

TEST_P(TranscriptionTest, TranscriptionSendsOnlyTheNeededHeadersAndCleansTheText) {
  // Leading blanks, a tab, a control character and a double space: the transcript must come back
  // with single spaces only.
  cloud.answer("audio/transcriptions", vt::Reply::transcript("  Hello,\tworld\x01  again "));
  Result<std::string> r = hearShortClip();
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value, "Hello, world again");

  auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/openai/v1/audio/transcriptions");
  // ElementsAre allows no extras, so a User-Agent or Accept header added by an HTTP library would
  // fail here.
  EXPECT_THAT(vt::lowerNames(req), ElementsAre("authorization", "content-length", "content-type", "host"));
  EXPECT_EQ(req.header("Authorization"), "Bearer gsk_test");
  // 16 random bytes written as hex digits.
  ASSERT_EQ(req.boundary.size(), 32u);
  EXPECT_EQ(req.header("Content-Type"), "multipart/form-data; boundary=" + req.boundary);
  EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body.size()));
  EXPECT_EQ(req.multipartError, "");
}

// The session shows its "Transcribing" note through this hook once the
// upload is under way: once per request, and never for a request that sends
// nothing.
TEST_P(TranscriptionTest, SendingHookRunsOnceForAFormThatGoesOut) {
  // A plain int is enough, because hear() runs the hook on the calling thread.
  int sent = 0;
  auto count = [&] { ++sent; };
  ASSERT_TRUE(hear(groq, ctx, speechClip(0.5, 5.0, 0.5), count).ok());
  EXPECT_EQ(sent, 1);
  ASSERT_EQ(cloud.requests().size(), 1u);

  // Both calls below fail before any byte of the form goes out, one for its empty key and one for
  // its base address, so the hook must stay silent.
  sent = 0;
  EXPECT_FALSE(hear(groq.withKey(""), ctx, speechClip(0.5, 1.0, 0.5), count).ok());
  ::setenv("VOXLET_API_BASE", "http://0.0.0.0:1/openai/v1/", 1);
  EXPECT_FALSE(hear(groq, ctx, speechClip(0.5, 1.0, 0.5), count).ok());
  EXPECT_EQ(sent, 0);
  // Still the one request from the first call.
  EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_P(TranscriptionTest, BoundaryIsDrawnAfreshAndAbsentFromTheContent) {
  ASSERT_TRUE(hearShortClip().ok());
  ASSERT_TRUE(hearShortClip().ok());
  auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].boundary, reqs[1].boundary);
  for (const auto& req : reqs) {
    ASSERT_FALSE(req.parts.empty());
    // Searched in the parsed parts, since the raw body necessarily contains the boundary as its
    // delimiter.
    for (const auto& part : req.parts) EXPECT_EQ(part.body.find(req.boundary), std::string::npos);
  }
}

// The first three members are settings to write, `hints` being the content of hints.txt; the other
// three are what the form must then hold. A nullopt means that the part must be absent, not
// present and empty.
struct FormCase {
  std::string language;
  std::string hints;
  std::string quality;
  std::string model;
  std::optional<std::string> prompt;
  std::optional<std::string> languageField;
};

TEST_P(TranscriptionTest, FormFieldsFollowTheSettings) {
  const std::string turbo = "whisper-large-v3-turbo";
  // Rows worth knowing: "auto", "" and "mix" get a prompt but no language field. "de" gets no
  // built-in list, only the user's hints. "EN" gets neither, as codes are matched by case. Runs of
  // blanks in the hints shrink to one space, and hints made of blanks and invisible characters
  // alone give no prompt part at all.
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
    // Forgets the earlier rows' requests, so that the count below is for this row alone.
    cloud.clear();
    Result<std::string> r = hearShortClip();
    ASSERT_TRUE(r.ok()) << r.err.message();
    auto reqs = cloud.requests("audio/transcriptions");
    ASSERT_EQ(reqs.size(), 1u);
    const auto& req = reqs[0];
    ASSERT_EQ(req.multipartError, "");

    // The order in which hear() adds its fields, with the file last as buildForm() writes it. A
    // new field in hear() has to be added here too.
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
    // Plain fields carry a single header; a Content-Type belongs to the file part only.
    for (const auto& part : req.parts) {
      if (part.name == "file") continue;
      EXPECT_THAT(part.headers,
                  ElementsAre(std::pair<std::string, std::string>("Content-Disposition",
                                                                  "form-data; name=\"" + part.name + "\"")));
    }
  }
}

// The clip is trimmed once, by recognize(), before it reaches any engine;
// hear() sends the samples it is given as they are.
TEST_P(TranscriptionTest, ShortClipGoesAsWavOfTheTrimmedSamples) {
  // Of these 3 s, trimming leaves about 1.6 s: the tone and 0.3 s on each side, some 51200 of
  // 96000 bytes. `trimmed` is a view into `clip`, which must therefore stay alive and unchanged.
  std::string clip = speechClip(1.0, 1.0, 1.0);
  std::string_view trimmed = trimEdges(clip);
  ASSERT_LT(trimmed.size(), clip.size());

  // Two ways to the same upload: recognize() gets the whole clip and trims it, while hear() gets
  // it already trimmed. Both requests must carry identical files, which would fail if hear()
  // trimmed again or recognize() did not trim.
  Recognition recognized = recognize(groq, ctx, clip);
  ASSERT_TRUE(recognized.err.ok()) << recognized.err.message();
  ASSERT_TRUE(hear(groq, ctx, trimmed).ok());
  auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& req : reqs) {
    const vt::RecordedPart* file = req.part("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->filename, "speech.wav");
    EXPECT_THAT(file->headers,
                ElementsAre(std::pair<std::string, std::string>("Content-Disposition",
                                                                "form-data; name=\"file\"; filename=\"speech.wav\""),
                            std::pair<std::string, std::string>("Content-Type", "application/octet-stream")));
    EXPECT_EQ(file->body, wavHeader(trimmed.size()) + std::string(trimmed));
  }
}

TEST_P(TranscriptionTest, LongClipGoesAsFlacThatDecodesToTheTrimmedSamples) {
  // About 5.6 s remain after trimming, well over the 4 s asserted below.
  std::string clip = speechClip(1.0, 5.0, 1.0);
  // Copied into a string, because it is joined to the WAV header and compared with the decoder's
  // output.
  std::string trimmed(trimEdges(clip));
  ASSERT_GE(trimmed.size(), 4 * kBytesPerSecond);
  ASSERT_LT(trimmed.size(), clip.size());

  // The encoder has 120 ms; on a machine busy with builds one run may miss
  // that and fall back to WAV, which is then checked as such.
  bool sawFlac = false;
  for (int attempt = 0; attempt < 3 && !sawFlac; ++attempt) {
    // Each attempt checks exactly one request, so those of earlier attempts are dropped.
    cloud.clear();
    Recognition recognized = recognize(groq, ctx, clip);
    ASSERT_TRUE(recognized.err.ok()) << recognized.err.message();
    auto reqs = cloud.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const vt::RecordedPart* file = reqs[0].part("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->contentType, "application/octet-stream");
    if (file->filename == "speech.wav") {
      EXPECT_EQ(file->body, wavHeader(trimmed.size()) + trimmed);
      // A WAV fallback is correct in itself but does not settle the test; three in a row leave
      // `sawFlac` false and fail it at the end.
      continue;
    }
    ASSERT_EQ(file->filename, "speech.flac");
    sawFlac = true;
    // The marker that opens every native FLAC stream.
    ASSERT_EQ(file->body.compare(0, 4, "fLaC"), 0);
    EXPECT_LT(file->body.size(), trimmed.size());
    // Decoded by the flac program to headerless signed little-endian samples, the layout of the
    // clip itself, so the two can be compared byte for byte.
    ProcessResult decoded = runProcess(
        ctx, ProcessSpec({"flac", "-d", "-s", "--force-raw-format", "--endian=little", "--sign=signed", "-c", "-"}),
        file->body);
    ASSERT_TRUE(decoded.err.ok()) << decoded.err.message();
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not the audio of both
    // sides.
    EXPECT_TRUE(decoded.output == trimmed) << "decoded " << decoded.output.size() << " bytes, want " << trimmed.size();
  }
  EXPECT_TRUE(sawFlac);
}

// ---------------------------------------------------------------------------
// Bad answers

struct BadAnswer {
  // A reply and the error it must lead to. Rows that leave out `prefix` are compared with the
  // whole message.
  const char* what;
  vt::Reply reply;
  std::string error;  // exact, or a prefix when `prefix`
  bool prefix = false;
};

TEST_P(TranscriptionTest, BadTranscriptionAnswersAreErrors) {
  const std::string huge(2 * 1048576, 'a');
  // The 302 row holds a perfectly good transcript, which must not be used because of its status.
  // In the last oversized row the digits run on past 1048576 bytes, so the number has no end
  // within the limit and must not be accepted cut short.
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
    // Callers may rely on the text being empty whenever there is an error. Only the size is
    // printed, as a wrong value could be a megabyte long.
    EXPECT_TRUE(r.value.empty()) << r.value.size() << " bytes";
    if (c.prefix) {
      EXPECT_THAT(r.err.message(), StartsWith(c.error));
    } else {
      EXPECT_EQ(r.err.message(), c.error);
    }
  }
}

TEST_P(TranscriptionTest, OnlyTheFirstJsonValueWithinTheLimitIsRead) {
  // The first row is over 2 MiB in total yet passes, because its first value ends early. "TEXT"
  // shows that member names match in any case, and a bare null counts as an empty transcript. The
  // last row sits just under the limit: 1048556 letters and 11 bytes of JSON around them make
  // 1048567, 9 short of 1048576.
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
    // EXPECT_TRUE again, and at most 40 characters shown, because the last row's text is nearly 1
    // MiB.
    EXPECT_TRUE(r.value == want) << r.value.substr(0, 40);
  }
}

TEST_P(TranscriptionTest, AnEndedContextSendsNothing) {
  // Derived from the fixture's context, so cancelling it leaves `ctx` itself running.
  Ctx cancel = Context::withCancel(ctx);
  cancel->cancel();
  Result<std::string> r = hear(groq, cancel, speechClip(0.5, 1.0, 0.5));
  // The context's own error must come through unchanged, so that a caller can tell a cancelled
  // dictation from a failed one.
  EXPECT_TRUE(r.err.is(errCanceled()));
  EXPECT_TRUE(cloud.requests().empty());
}

// ---------------------------------------------------------------------------
// Refusals (post's own are tested in cloud/cloud_test.cpp)

TEST_P(TranscriptionTest, OfflineEngineOrEmptyKeyRefusesWithoutSending) {
  // `groq` keeps its key, so the refusal further down can only come from the engine setting.
  Groq keyless = groq.withKey("");
  EXPECT_EQ(hear(keyless, ctx, speechClip(0.5, 1.0, 0.5)).err.message(), kCloudRefusal);

  // Takes effect on the next call with the same client, since the setting is read for each
  // request.
  home.setSetting("engine", "offline");
  Result<std::string> r = hear(groq, ctx, speechClip(0.5, 1.0, 0.5));
  EXPECT_EQ(r.err.message(), kCloudRefusal);
  EXPECT_EQ(r.value, "");

  EXPECT_TRUE(cloud.requests().empty());
  // Stricter than having no requests: not even a connection may be opened.
  EXPECT_EQ(cloud.connections(), 0u);

  // "Offline" is not "offline".
  home.setSetting("engine", "Offline");
  // The setting is matched by its exact spelling, so this one counts as online and the request
  // goes out.
  EXPECT_TRUE(hearShortClip().ok());
}

TEST_P(TranscriptionTest, RefusedBasesSendNothing) {
  // The list is made with the fake cloud's port, so the connection count below can show an attempt
  // that got through to it.
  for (const auto& base : vt::refusedBases(cloud.port())) {
    SCOPED_TRACE(base);
    ::setenv("VOXLET_API_BASE", base.c_str(), 1);
    EXPECT_FALSE(hear(groq, ctx, speechClip(0.5, 1.0, 0.5)).ok());
  }
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(cloud.connections(), 0u);
}

// Without this line none of the TEST_P cases above would run. A client added to kCloudClients is
// put through all of them.
INSTANTIATE_TEST_SUITE_P(Clients, TranscriptionTest, vt::kCloudClients, vt::cloudClientName);

}  // namespace
}  // namespace voxlet
