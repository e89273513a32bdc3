target_sources(voxlet_core PRIVATE
  base/clock.cpp
  base/context.cpp
  base/error.cpp
  base/fd.cpp
  base/json.cpp
  base/paths.cpp
  base/process.cpp
  base/text.cpp
  base/unicode.cpp)
list(APPEND VOXLET_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/context_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp)
