// The API base and the status line: what the clients check before and as
// they send.
#include "cloud/api_base.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cloud/http_client.h"

namespace voxlet {
namespace {

TEST(CloudApiBase, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    const char* env;  // null: unset
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {nullptr, "https://api.groq.com/openai/v1/"},
      {"", "https://api.groq.com/openai/v1/"},
      {"https://api.groq.com/openai/v1", "https://api.groq.com/openai/v1/"},
      {"https://proxy.example.org:8443/groq/", "https://proxy.example.org:8443/groq/"},
      {"http://127.0.0.1:8080/openai/v1/", "http://127.0.0.1:8080/openai/v1/"},
      {"http://127.200.3.4/v1", "http://127.200.3.4/v1/"},
      {"http://localhost:9/", "http://localhost:9/"},
      {"http://LocalHost/", "http://LocalHost/"},
      {"http://[::1]:9/x/", "http://[::1]:9/x/"},
      {"http://example.com/openai/v1/", std::nullopt},
      {"http://10.0.0.1/", std::nullopt},
      {"http://192.168.1.5:8080/", std::nullopt},
      {"http://128.0.0.1/", std::nullopt},
      {"http://127.0.0.1.example.com/", std::nullopt},
      {"http://127.0.0.080/", std::nullopt},  // not an address: the resolver would look it up as a name
      {"http://localhost.example.com/", std::nullopt},
      {"http://[::2]/", std::nullopt},
      {"http://user:secret@127.0.0.1/", std::nullopt},
      {"https://api.groq.com/openai/v1/?x=1", std::nullopt},
      {"ftp://127.0.0.1/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"api.groq.com/openai/v1/", std::nullopt},
      {"not a url", std::nullopt},
  };
  const char* old = std::getenv("VOXLET_API_BASE");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env)
      ::setenv("VOXLET_API_BASE", c.env, 1);
    else
      ::unsetenv("VOXLET_API_BASE");
    Result<std::string> base = apiBase();
    if (c.want) {
      EXPECT_TRUE(base.ok()) << base.err.message();
      EXPECT_EQ(base.value, *c.want);
    } else {
      EXPECT_FALSE(base.ok()) << base.value;
    }
  }
  if (saved)
    ::setenv("VOXLET_API_BASE", saved->c_str(), 1);
  else
    ::unsetenv("VOXLET_API_BASE");
}

TEST(CloudStatusLine, ExactlyThreeDigits) {
  struct Case {
    const char* line;
    int status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200},
      {"HTTP/2 429\r\n", 429},
      {"HTTP/1.1 503\n", 503},
      {"HTTP/1.0 404", 404},
      {"HTTP/2 1234567890123456789012\r\n", 0},  // would wrap a long
      {"HTTP/2 2000\r\n", 0},
      {"HTTP/2 20\r\n", 0},
      {"HTTP/2 099\r\n", 0},
      {"HTTP/2 -20\r\n", 0},
      {"HTTP/2\r\n", 0},
      {"HTTP/1.1 2x0 OK\r\n", 0},
      {"Content-Length: 200\r\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(httpStatus(c.line), c.status) << c.line;
}

}  // namespace
}  // namespace voxlet
