#include "overlay/feedback.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/paths.h"
#include "base/process.h"
#include "store/settings.h"

namespace voxlet {

bool hudDisabled() {
  const char* v = std::getenv("VOXLET_NO_HUD");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

namespace {

constexpr auto kFeedbackLimit = std::chrono::seconds(1);

// Trivially destructible, so a task that ends while the process exits never
// touches a destroyed object through it.
std::atomic<int> gFeedbackTasks{0};

// Runs `argv` on a detached task, killed after kFeedbackLimit. The task owns
// everything it uses (its arguments and its context), so it can outlive any
// caller.
void runFeedback(std::vector<std::string> argv) {
  Ctx ctx = Context::withTimeout(Context::background(), kFeedbackLimit);
  gFeedbackTasks.fetch_add(1);
  try {
    std::thread([argv = std::move(argv), ctx]() mutable {
      {
        Ctx own = std::move(ctx);
        ProcessSpec cmd(std::move(argv));
        cmd.parentDeathSignal = true;  // this thread lives until the program is reaped
        (void)runProcess(own, cmd);
        own->cancel();
      }
      gFeedbackTasks.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    ctx->cancel();
    gFeedbackTasks.fetch_sub(1);
  }
}

}  // namespace

bool chime(const std::string& cue) {
  if (hudDisabled()) return false;
  if (setting("chime") == "off") return false;
  runFeedback({"pw-play", uiPath(cue + ".wav")});
  return true;
}

namespace {

constexpr size_t kMaxQueuedNotifications = 8;

// Notifications go out one at a time, in the order they were asked for, from
// a single task: one task per notification let a later one overtake an
// earlier one ("Listening" after "Recording failed"). Never destroyed, so the
// task may run while the process exits.
struct NotificationQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> texts;  // guarded by mu
  bool running = false;           // guarded by mu: the task exists

  void run() {
    for (;;) {
      std::string text;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return !texts.empty(); });
        text = std::move(texts.front());
        texts.pop_front();
      }
      Ctx ctx = Context::withTimeout(Context::background(), kFeedbackLimit);
      ProcessSpec cmd({"notify-send", "-t", "1700", "-h", "string:x-canonical-private-synchronous:voxlet",
                       "Mossvale XP", std::move(text)});
      cmd.parentDeathSignal = true;  // this task lives until the program is reaped
      (void)runProcess(ctx, cmd);
      ctx->cancel();
      gFeedbackTasks.fetch_sub(1);
    }
  }
};

NotificationQueue& notificationQueue() {
  static NotificationQueue* queue = new NotificationQueue;
  return *queue;
}

}  // namespace

void notify(const std::string& text) {
  NotificationQueue& q = notificationQueue();
  std::lock_guard<std::mutex> lock(q.mu);
  if (!q.running) {
    try {
      std::thread([&q] { q.run(); }).detach();
      q.running = true;
    } catch (const std::system_error&) {
      return;  // no task: the notification is dropped, as a failed one would be
    }
  }
  // A desktop that cannot keep up loses the oldest, never the latest outcome.
  if (q.texts.size() >= kMaxQueuedNotifications) {
    q.texts.pop_front();
    gFeedbackTasks.fetch_sub(1);
  }
  q.texts.push_back(text);
  gFeedbackTasks.fetch_add(1);
  q.cv.notify_one();
}

int feedbackTasksRunning() { return gFeedbackTasks.load(); }

}  // namespace voxlet
