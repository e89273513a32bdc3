// Ends a request's context when its client goes away (the peer closes the
// connection), for as long as the request is being answered: a recognition
// or chat run under that context is then abandoned rather than finished for
// no one.
#pragma once

#include <thread>

#include "base/context.h"

namespace voxlet {

class PeerWatch {
 public:
  // Watches `sock` (which must stay open until the watch ends) from a thread
  // of its own and cancels `ctx` when the peer hangs up. Without a thread
  // to be had it watches nothing and the request runs to its own deadlines.
  PeerWatch(int sock, Ctx ctx);
  // Stops watching and cancels `ctx`: the request is over either way.
  ~PeerWatch();
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

 private:
  int wake_;
  Ctx ctx_;
  std::thread task_;
};

}  // namespace voxlet
