// The daemon's intake: accepts control connections and waits for each one's
// command word beside the main loop, so that the main loop only ever takes
// complete words and a silent client holds up nobody but itself.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace voxlet {

class DaemonEvents;

// The most a client may send as its command word; more is read and dropped.
constexpr size_t kMaxWordBytes = 32;

// The command word in a client's first read: at most kMaxWordBytes of it,
// white space trimmed at both ends. No validation: see knownWord.
std::string commandWord(std::string_view firstRead);

// True for the words the daemon serves (exact, case-sensitive).
bool knownWord(std::string_view word);

struct IntakeLimits {
  std::chrono::milliseconds readWord{1000};     // a client's time to send its word
  size_t maxWaiting = 4096;                     // connections waiting for their word
  std::chrono::milliseconds acceptPause{100};   // after a transient accept failure
};

// Raises the soft limit on open descriptors to the hard limit, so that many
// watching clients do not run the daemon out of descriptors.
void raiseDescriptorLimit();

// Refuses a runtime directory that another user could write into or that
// this user does not own: another user could then replace the socket or the
// lock file.
Error checkRuntimeDirectory(const std::string& dir);

// The control socket's room for connections not yet accepted.
constexpr int kControlBacklog = 128;

// True when the client has closed its end entirely (a half-closed client
// that still reads is not gone).
bool clientGone(int fd);

// Closes a connection after reading what the client sent beyond its word, so
// that the close does not reset the connection under a reply the client has
// not read yet.
void finishConnection(Fd conn);

// The intake task: accepts on `listener`, drops connections of other users,
// reads each word within `limits.readWord` of accepting it, closes unknown
// words itself and hands the rest to the main loop through `events`.
// Transient accept failures (descriptors or memory short, an aborted
// connection) pause accepting for `limits.acceptPause` and are then retried;
// it ends only when the listener itself is unusable.
void runIntake(Fd listener, std::shared_ptr<DaemonEvents> events, IntakeLimits limits);

}  // namespace voxlet
