# The Studio: loopback server, API and the page it serves from the executable.
if(TARGET voxlet_text)
voxlet_library(studio
  SOURCES
    studio/api.cpp
    studio/server.cpp
    studio/studio.cpp
  DEPENDS voxlet_text voxlet_recognition voxlet_store PkgConfig::HTTPLIB)
voxlet_embed(voxlet_studio studio/index.html kStudioIndex)
voxlet_embed(voxlet_studio studio/app.js kStudioApp)
voxlet_embed(voxlet_studio studio/style.css kStudioStyle)
voxlet_embed(voxlet_studio studio/processor.js kStudioProcessor)
voxlet_embed(voxlet_studio ui/voxlet.svg kUiLogo)
voxlet_embed(voxlet_studio ui/meadow.png kUiMeadow)
voxlet_tests(studio
  studio/api_test.cpp
  studio/studio_test.cpp
  NEEDS_BINARY)
voxlet_bench(studio bench/studio_bench.cpp)
endif()
# A short round of the load test (the 30-second one: bench/studio_load.sh).
# Not in sanitizer builds: their allocators hold freed memory back on
# purpose, which the test would take for growth.
if(VOXLET_TESTS AND NOT VOXLET_SANITIZE)
  add_test(NAME studio_load COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/bench/studio_load.sh 2 ${PROJECT_BINARY_DIR})
  set_tests_properties(studio_load PROPERTIES TIMEOUT 120)
endif()
