// A dictation whose recognition failed (or whose recording ended before a
// stop), kept for `voxlet retry`: one at most, in memory for ten minutes.
// With the setting "history" on (the user agreed to have dictation kept on
// disk) it is also sealed with the journal's cipher in one file beside the
// control socket, written when the clip is kept and removed the moment it is
// dropped, so that a daemon started after this one takes it over for the
// time it has left.
//
// Not thread-safe: the daemon's main loop alone uses it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/wall_clock.h"
#include "session/session.h"

namespace voxlet {

class ClipKeeper {
 public:
  // `path`: the sealed file; `life`: how long a clip is kept.
  ClipKeeper(std::string path, std::chrono::milliseconds life) : path_(std::move(path)), life_(life) {}

  // Keeps `clip` for a fresh lifetime, in place of any clip kept before.
  // Null drops the clip.
  void keep(std::shared_ptr<const KeptClip> clip);
  // Forgets the clip and removes its file.
  void drop();
  // The kept clip, or null.
  const std::shared_ptr<const KeptClip>& clip() const { return clip_; }
  // When the clip is due to be dropped; none without a clip.
  std::optional<SteadyClock::time_point> until() const {
    return clip_ ? std::optional<SteadyClock::time_point>(until_) : std::nullopt;
  }
  // Drops the clip when its time has passed by `now`.
  void expire(SteadyClock::time_point now);
  // Takes over the clip an earlier daemon sealed, for what is left of its
  // time (never more than a fresh lifetime). A file that is no sealed clip
  // of this user's, or one whose time has passed, is removed and ignored.
  void restore();

 private:
  // Writes the file (with history on) for the time left; without it the
  // clip lives in memory only.
  void seal() const;

  const std::string path_;
  const std::chrono::milliseconds life_;
  std::shared_ptr<const KeptClip> clip_;
  SteadyClock::time_point until_{};
};

}  // namespace voxlet
