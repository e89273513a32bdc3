voxlet_library(base
  SOURCES
    base/clock.cpp
    base/context.cpp
    base/error.cpp
    base/fd.cpp
    base/json.cpp
    base/lazy_library.cpp
    base/paths.cpp
    base/process.cpp
    base/text.cpp
    base/unicode.cpp
  DEPENDS PkgConfig::UTF8PROC nlohmann_json::nlohmann_json Threads::Threads ${CMAKE_DL_LIBS})
voxlet_tests(base
  base/context_test.cpp
  base/json_test.cpp
  base/process_test.cpp
  base/text_test.cpp)
