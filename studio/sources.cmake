# The rules the page and the settings window share with the C++ code (the
# tables of store/setting_rules.h, recognition/language_codes.h and
# recognition/audio.h), written at build time by a small program made of
# those headers alone: the page's module (embedded below) and the settings
# window's script (installed beside ui/Settings.qml).
add_executable(shared_rules studio/shared_rules.cpp)
target_include_directories(shared_rules PRIVATE ${PROJECT_SOURCE_DIR})
set(VOXLET_SHARED_PAGE ${PROJECT_BINARY_DIR}/generated/studio/page/shared.js)
set(VOXLET_SHARED_QML ${PROJECT_BINARY_DIR}/generated/ui/Shared.js)
add_custom_command(
  OUTPUT ${VOXLET_SHARED_PAGE} ${VOXLET_SHARED_QML}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated/studio/page
          ${PROJECT_BINARY_DIR}/generated/ui
  COMMAND shared_rules ${VOXLET_SHARED_PAGE} ${VOXLET_SHARED_QML}
  DEPENDS shared_rules
  COMMENT "Writing the shared rules for the page and the settings window"
  VERBATIM)
add_custom_target(shared_scripts ALL DEPENDS ${VOXLET_SHARED_PAGE} ${VOXLET_SHARED_QML})

# The Studio: loopback server, API and the page it serves from the executable.
if(TARGET voxlet_text)
voxlet_library(studio
  SOURCES
    studio/api.cpp
    studio/http.cpp
    studio/http_body.cpp
    studio/http_head.cpp
    studio/http_reply.cpp
    studio/http_workers.cpp
    studio/peer_watch.cpp
    studio/server.cpp
    studio/studio.cpp
  DEPENDS voxlet_text voxlet_recognition voxlet_store)
voxlet_embed(voxlet_studio studio/index.html kStudioIndex)
# Every module of the page folder; a module added or removed there reaches
# the table at the next build.
file(GLOB studio_page_modules RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/studio/page/*.js)
voxlet_embed_table(voxlet_studio kStudioAssets HEADER studio/embedded.h
  FILES studio/style.css studio/processor.js ${studio_page_modules} ui/voxlet.svg ui/meadow.png
  GENERATED studio/page/shared.js)
add_dependencies(voxlet_studio shared_scripts)
voxlet_tests(studio
  studio/api_test.cpp
  studio/shared_rules_test.cpp
  studio/studio_test.cpp
  NEEDS_BINARY)
if(VOXLET_TESTS)
  target_compile_definitions(studio_tests PRIVATE VOXLET_GENERATED_DIR="${PROJECT_BINARY_DIR}/generated")
  add_dependencies(studio_tests shared_scripts)
endif()
voxlet_bench(studio bench/studio_bench.cpp)
# The Studio against hostile local clients, under a label of its own.
if(VOXLET_TESTS)
  add_executable(studio_hostile_tests studio/hostile_test.cpp)
  target_link_libraries(studio_hostile_tests PRIVATE voxlet_studio voxlet_testing GTest::gtest GTest::gtest_main)
  target_compile_definitions(studio_hostile_tests PRIVATE VOXLET_BINARY="${PROJECT_BINARY_DIR}/voxlet")
  add_dependencies(studio_hostile_tests voxlet)
  gtest_discover_tests(studio_hostile_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS hostile)
endif()

# The Studio as a program of its own, made of the objects above (nothing is
# compiled twice) and linked as usual, against the HTTP server library and
# the shared C++ runtime that library needs. The voxlet executable carries
# it as data and runs it for `voxlet studio` (studio/launch.h): every other
# command then starts without those libraries, and the executable may link
# its own C++ runtime statically with no second runtime ever in its process.
add_executable(studio_image studio/image_main.cpp)
target_link_libraries(studio_image PRIVATE voxlet_studio)
set_target_properties(studio_image PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
# Debug information is left out where the installed executable has none.
target_link_options(studio_image PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
voxlet_library(studio_launch
  SOURCES
    studio/launch.cpp
    studio/image.c
  DEPENDS voxlet_base)
# The assembler reads the image (.incbin), so the object is rebuilt with it
# (ccache never caches such an object).
set_source_files_properties(studio/image.c PROPERTIES
  COMPILE_DEFINITIONS VOXLET_STUDIO_IMAGE="${PROJECT_BINARY_DIR}/studio_image"
  OBJECT_DEPENDS ${PROJECT_BINARY_DIR}/studio_image)
add_dependencies(voxlet_studio_launch studio_image)
endif()
# A short round of the load test (the 30-second one: bench/studio_load.sh).
# Not in sanitizer builds: their allocators hold freed memory back on
# purpose, which the test would take for growth.
if(VOXLET_TESTS AND NOT VOXLET_SANITIZE)
  add_test(NAME studio_load COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/bench/studio_load.sh 2 ${PROJECT_BINARY_DIR})
  set_tests_properties(studio_load PROPERTIES TIMEOUT 120)
endif()
