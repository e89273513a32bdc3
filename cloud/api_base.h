// The API base: the address every cloud request is made below, read from the
// environment and checked before anything is sent to it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace voxlet {

// The API base: $VOXLET_API_BASE (unset or empty: "https://api.groq.com/openai/v1/"),
// always ending in '/'. An error when it is not https, unless its host is
// loopback (127.0.0.0/8 written as four decimal numbers, [::1], localhost) and
// it is plain http, so the key never crosses a network in the clear; also an
// error when it carries credentials, a query or a fragment, or is no address.
// Read afresh on every request, and checked by the client that sends it.
Result<std::string> apiBase();
// The same for `value` in place of the environment's (empty: the default).
Result<std::string> apiBaseOf(std::string_view value);

// The API base as the environment sets it now, ending in '/', not yet
// checked; the one place that reads it.
std::string rawApiBase();

// The parts of a checked API base.
struct ApiBase {
  std::string url;   // ends with '/'
  std::string root;  // scheme://host[:port]/
  bool loopback = false;
};

// `raw` (an API base ending in '/') checked as apiBase() describes. Parsed
// only when it differs from the last one seen. Any thread.
Result<ApiBase> checkedApiBase(const std::string& raw);

// libcurl's process-wide set-up, run once before its first use.
void initCurl();

}  // namespace voxlet
