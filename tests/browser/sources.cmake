# Browser tests of the Studio page: Node drives Debian's chromium (through
# playwright-core, installed by tools/deps/browser.sh) against the real
# `voxlet studio`, the fake cloud program and a fake local model pack. One
# ctest entry runs every page test in one Node process.
if(VOXLET_TESTS)
  add_executable(browser_pack tests/browser/pack_main.cpp)
  target_link_libraries(browser_pack PRIVATE voxlet_testing)
  add_executable(browser_shape tests/browser/shape_main.cpp)
  target_link_libraries(browser_shape PRIVATE voxlet_text)
  add_executable(browser_journal tests/browser/journal_main.cpp)
  target_link_libraries(browser_journal PRIVATE voxlet_store)
  # `cmake --build DIR --target browser_tests` builds what the entry runs.
  add_custom_target(browser_tests)
  add_dependencies(browser_tests voxlet fake_cloud browser_pack browser_journal browser_shape)
  add_test(NAME browser_page
           COMMAND node ${PROJECT_SOURCE_DIR}/tests/browser/run.mjs
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(browser_page PROPERTIES
    LABELS browser
    TIMEOUT 900
    ENVIRONMENT "VOXLET_BINARY=${PROJECT_BINARY_DIR}/voxlet;FAKE_CLOUD=$<TARGET_FILE:fake_cloud>;BROWSER_PACK=$<TARGET_FILE:browser_pack>;BROWSER_JOURNAL=$<TARGET_FILE:browser_journal>;BROWSER_SHAPE=$<TARGET_FILE:browser_shape>;BROWSER_ARTEFACTS=${PROJECT_BINARY_DIR}/browser-artefacts")
endif()
