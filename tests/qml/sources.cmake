# The overlay program's pages and sound cues under Debian's Qt 6 QML engine
# (qmltestrunner, offscreen), with the stand-in Quickshell modules of
# testing/qml. One test program drives the real daemon to record overlay
# lines, then the runner replays them into the pages.
if(VOXLET_TESTS)
  find_program(VOXLET_QMLTESTRUNNER qmltestrunner PATHS /usr/lib/qt6/bin NO_DEFAULT_PATH)
  find_program(VOXLET_SOX sox)
  # With tests on, a missing tool is an error: the page tests must not
  # silently drop out of the suite.
  if(NOT VOXLET_QMLTESTRUNNER OR NOT VOXLET_SOX)
    message(FATAL_ERROR "qmltestrunner or sox missing (bash tools/setup installs them): "
                        "the QML page tests cannot be built")
  endif()
  add_executable(qml_pages_tests tests/qml/pages_test.cpp)
  target_link_libraries(qml_pages_tests PRIVATE voxlet_store voxlet_testing GTest::gtest GTest::gtest_main)
  target_compile_definitions(qml_pages_tests PRIVATE
    VOXLET_BINARY="${PROJECT_BINARY_DIR}/voxlet"
    VOXLET_QMLTESTRUNNER="${VOXLET_QMLTESTRUNNER}"
    VOXLET_QML_ARTEFACTS="${PROJECT_BINARY_DIR}/tests/qml"
    VOXLET_GENERATED_DIR="${PROJECT_BINARY_DIR}/generated")
  add_dependencies(qml_pages_tests voxlet shared_scripts)
  gtest_discover_tests(qml_pages_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS qml)
endif()
