if(TARGET voxlet_session AND TARGET voxlet_doctor)
voxlet_library(control
  SOURCES
    control/cli.cpp
    control/daemon.cpp
    control/events.cpp
    control/help.cpp
    control/intake.cpp
    control/kept_clip.cpp
    control/kept_text.cpp
    control/unreachable.cpp
  DEPENDS voxlet_session voxlet_doctor voxlet_studio_launch)
set_source_files_properties(control/help.cpp PROPERTIES COMPILE_DEFINITIONS VOXLET_VERSION="${PROJECT_VERSION}")
voxlet_tests(control
  control/daemon_test.cpp
  control/hostile_test.cpp
  control/restart_test.cpp
  control/retry_test.cpp
  control/unreachable_test.cpp
  NEEDS_BINARY)
voxlet_bench(control
  bench/control_bench.cpp)
if(VOXLET_BENCH)
  # The daemon under hostile load; a program of its own, not run by ctest.
  add_executable(daemon_load bench/daemon_load.cpp)
  target_link_libraries(daemon_load PRIVATE voxlet_base voxlet_testing)
  target_compile_definitions(daemon_load PRIVATE VOXLET_BINARY="${PROJECT_BINARY_DIR}/voxlet")
  add_dependencies(daemon_load voxlet)
  add_executable(floor_client bench/floor_client.c)
  add_executable(pair_timer bench/pair_timer.c)
  add_executable(stamp_standin bench/stamp_standin.c)
  add_dependencies(control_bench voxlet floor_client pair_timer stamp_standin)
  target_link_libraries(control_bench PRIVATE voxlet_recognition)
  target_compile_definitions(control_bench PRIVATE
    VOXLET_BINARY="${PROJECT_BINARY_DIR}/voxlet" VOXLET_FLOOR_CLIENT="${PROJECT_BINARY_DIR}/floor_client"
    VOXLET_PAIR_TIMER="${PROJECT_BINARY_DIR}/pair_timer" VOXLET_STAMP_STANDIN="${PROJECT_BINARY_DIR}/stamp_standin")
endif()
endif()
