#include "recognition/engine.h"

#include "base/wall_clock.h"
#include "base/process.h"
#include "base/text.h"
#include "recognition/audio.h"
#include "recognition/language_codes.h"
#include "recognition/localpack.h"
#include "recognition/transcription.h"
#include "store/settings.h"

extern const char kFallbackProgram[];
extern const std::size_t kFallbackProgram_size;

namespace voxlet {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kCooldownMillis = 20000;
constexpr auto kOfflineDeadline = 110s;

Recognition fromCloud(Result<std::string> heard) {
  if (!heard.ok()) return {"", false, heard.err};
  return {std::move(heard.value), false, Error()};
}

}  // namespace

std::chrono::milliseconds cloudWindow(size_t clipBytes) {
  const size_t seconds = clipBytes / kBytesPerSecond;
  if (seconds >= 100) return 12000ms;
  return std::chrono::milliseconds(2000 + 100 * static_cast<int64_t>(seconds));
}

Recognition recognize(const Groq& g, const Ctx& ctx, const std::string& recorded,
                      const std::function<void()>& onLocal, const std::function<void()>& onSending,
                      const std::optional<std::string>& languageGiven) {
  const std::string engine = setting("engine");
  const std::string language = languageGiven ? *languageGiven : setting("language");
  const bool english = isEnglish(language);

  // The clip is prepared once, here, and every engine is given the same
  // bytes. The caller's clip stays as recorded (it may be kept for another
  // try); only the denoiser makes a copy.
  std::string denoised;
  std::string_view clip = recorded;
  if (setting("denoise") == "on") {
    denoised = reduceNoise(ctx, recorded);
    clip = denoised;
  }
  if (Error e = ctx->err()) return {"", false, e};
  const std::string_view speech = trimEdges(clip);

  if (engine != "offline") {
    if (engine != "fallback" || !english || !localReady())
      return fromCloud(hear(g, ctx, speech, onSending, language));

    if (!cooling(g) && !g.key.empty()) {
      // The window goes by the clip's length before trimming.
      Ctx window = Context::withTimeout(ctx, cloudWindow(clip.size()));
      Result<std::string> heard = hear(g, window, speech, onSending, language);
      window->cancel();
      // The caller gave up while the cloud was being asked: neither the
      // cloud's nor the gate's business.
      if (Error e = ctx->err()) return {"", false, e};
      if (heard.ok()) {
        if (g.gate) g.gate->retryAt.store(0);
        return {std::move(heard.value), false, Error()};
      }
      if (g.gate) g.gate->retryAt.store(unixMillis() + kCooldownMillis);
    }
  }

  if (!english) return {"", false, errEnglishOnly()};
  if (onLocal) onLocal();
  Result<std::string> local = offlineText(ctx, speech);
  return {std::move(local.value), true, local.err};
}

Result<std::string> offlineText(const Ctx& ctx, std::string_view clip) {
  if (!localReady()) return {"", errLocalUnavailable()};
  const std::string dir = localDir();
  ProcessSpec cmd({dir + "/venv/bin/python", "-I", "-c", std::string(kFallbackProgram, kFallbackProgram_size),
                    dir + "/tiny.en.bin"},
                   {"OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=2", "LC_ALL=C.UTF-8"});
  // This thread waits for the child, so the recogniser dies with us.
  cmd.parentDeathSignal = true;

  Ctx deadline = Context::withTimeout(ctx, kOfflineDeadline);
  ProcessResult run = runProcess(deadline, cmd, clip);
  deadline->cancel();
  return {clean(run.output), run.err};
}

}  // namespace voxlet
