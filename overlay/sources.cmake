# The status overlay channel, desktop notifications and sound cues.
voxlet_library(overlay
  SOURCES
    overlay/feedback.cpp
    overlay/overlay.cpp
    overlay/program.cpp
    overlay/status_line.cpp
  DEPENDS voxlet_store)
voxlet_tests(overlay
  overlay/overlay_test.cpp
  overlay/launch_test.cpp
  overlay/status_line_test.cpp)
