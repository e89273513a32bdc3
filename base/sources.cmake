voxlet_library(base
  SOURCES
    base/clock.cpp
    base/context.cpp
    base/error.cpp
    base/fd.cpp
    base/json.cpp
    base/paths.cpp
    base/process.cpp
    base/terminal.cpp
    base/text.cpp
    base/unicode.cpp
  DEPENDS PkgConfig::UTF8PROC nlohmann_json::nlohmann_json Threads::Threads)
voxlet_tests(base
  base/context_test.cpp
  base/json_test.cpp
  base/process_test.cpp
  base/text_test.cpp)
