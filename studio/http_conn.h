// One connection of the Studio's HTTP server, as the serving thread and the
// workers hand it between them (studio/http.cpp, studio/http_workers.cpp).
// Private to the server.
#pragma once

#include <chrono>
#include <list>
#include <string>

#include "base/fd.h"
#include "studio/http.h"
#include "studio/http_head.h"

namespace voxlet {

// Owned by the serving thread while it waits for a head (on `waiting_`) and
// by one worker while its request is answered; never by both.
struct HttpServer::Conn {
  explicit Conn(int sock) : fd(sock) {}
  Fd fd;
  std::string buf;  // read and not yet used
  std::chrono::steady_clock::time_point deadline;
  std::list<Conn*>::iterator waitPos;
  bool onWaiting = false;  // in waiting_ and in the epoll set
  std::list<Conn*>::iterator workPos;
  bool draining = false;  // throwing away whatever comes until the deadline
  RequestHead head;
  // Set by the worker for the serving thread.
  enum class After { kKeep, kLinger, kClose } after = After::kKeep;
};

}  // namespace voxlet
