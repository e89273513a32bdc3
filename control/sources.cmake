target_sources(voxlet_core PRIVATE
  control/cli.cpp)
