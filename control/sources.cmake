if(TARGET voxlet_session AND TARGET voxlet_doctor)
voxlet_library(control
  SOURCES
    control/cli.cpp
    control/daemon.cpp
  DEPENDS voxlet_session voxlet_doctor)
voxlet_tests(control
  control/daemon_test.cpp
  NEEDS_BINARY)
voxlet_bench(control
  bench/control_bench.cpp)
endif()
