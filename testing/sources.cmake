# The test harness: a library that unit tests, integration tests and
# benchmarks link.
add_library(voxlet_testing STATIC
  testing/harness.cpp)
target_link_libraries(voxlet_testing PUBLIC voxlet_core PkgConfig::HTTPLIB)
target_compile_definitions(voxlet_testing PUBLIC VOXLET_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
