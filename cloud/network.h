// The daemon's way to the network: a helper process (this same executable,
// started as `voxlet net-helper`) runs the in-process HTTP client on the
// daemon's behalf. The daemon then never maps libcurl, its TLS libraries or
// their memory. The helper is started by the first request (in practice the
// warm-up at a recording's start) and ended once no request has been made
// and nothing has held it for `linger`, which hands all of that back.
//
// The helper's standard input is one end of a private socket pair. For each
// request the daemon makes a new socket pair and passes one end over it; the
// request, the note that its body is going out and the answer travel over
// that socket, and the daemon closing its end cancels the request. The
// helper ends when the first pair closes.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"
#include "base/process.h"
#include "cloud/http_client.h"

namespace voxlet {

// The word that starts this executable as the helper: `voxlet net-helper`,
// its end of the first socket pair as standard input.
inline constexpr char kNetworkHelperWord[] = "net-helper";

// A client whose requests the helper `helper` makes, each bounded by
// `overallTimeout` as newCurlClient's are. The helper stays up while a
// request runs or a hold() lives, and `linger` after the last of them. A
// helper that dies is started again by the next request; a request it was
// making fails.
std::shared_ptr<HttpClient> newHelperClient(ProcessSpec helper, std::chrono::milliseconds overallTimeout,
                                            std::chrono::milliseconds linger);

// The helper's side: serves the requests passed over `control` until it is
// closed, then waits for those still running.
Error serveNetworkHelper(int control);

}  // namespace voxlet
