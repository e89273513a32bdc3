# The test harness: a library that tests and benchmarks link.
add_library(voxlet_testing STATIC
  testing/daemon_world.cpp
  testing/fake_cloud.cpp
  testing/harness.cpp
  testing/model_pack.cpp)
target_include_directories(voxlet_testing PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(voxlet_testing PUBLIC voxlet_base PkgConfig::HTTPLIB)
target_compile_definitions(voxlet_testing PUBLIC VOXLET_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
# The daemon world starts the program this build makes.
target_compile_definitions(voxlet_testing PRIVATE VOXLET_BINARY="${PROJECT_BINARY_DIR}/voxlet")

# The fake cloud as a program, for tests that drive other processes.
add_executable(fake_cloud testing/fake_cloud_main.cpp)
target_link_libraries(fake_cloud PRIVATE voxlet_testing)
