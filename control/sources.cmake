voxlet_library(control
  SOURCES
    control/cli.cpp
  DEPENDS voxlet_base)
