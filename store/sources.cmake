target_sources(voxlet_core PRIVATE
  store/settings.cpp)
list(APPEND VOXLET_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp)
