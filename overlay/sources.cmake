# The status overlay channel, desktop notifications and sound cues.
voxlet_library(overlay
  SOURCES
    overlay/overlay.cpp
  DEPENDS voxlet_store)
voxlet_tests(overlay
  overlay/overlay_test.cpp
  overlay/launch_test.cpp)
