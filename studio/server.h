// `voxlet studio` itself: the start-up (the key, the listener, the token and
// the browser), the HTTP server (studio/http.h) around the Studio's handler
// (studio/studio.h), and the idle watcher that ends it. The Studio's program
// image (studio/image_main.cpp) runs it.
#pragma once

#include "base/error.h"

namespace voxlet {

// Takes the key, listens on 127.0.0.1 at a free port, opens the page (or
// prints its address when MOSSVALE_HEADLESS is exactly "1") and serves until
// the idle watcher closes the server. Fine after that close; an error when
// the start fails or serving ends any other way. Call once per process, from
// its main thread: it sets the process's signal handling.
Error studio();

}  // namespace voxlet
