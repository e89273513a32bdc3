# Delivery: the focused window and its route, typing and clipboard, the field
# probe.
voxlet_library(delivery
  SOURCES
    session/window.cpp
    session/typing.cpp
    session/probe.cpp
  DEPENDS voxlet_store PkgConfig::RE2)
voxlet_embed(voxlet_delivery session/probe_program.py kProbeProgram)
voxlet_tests(delivery
  session/window_test.cpp
  session/typing_test.cpp
  session/probe_test.cpp)

# The dictation session and its recording buffer.
if(TARGET voxlet_text AND TARGET voxlet_overlay)
voxlet_library(session
  SOURCES
    session/recording_buffer.cpp
    session/recorder.cpp
    session/session.cpp
  DEPENDS voxlet_delivery voxlet_overlay voxlet_text voxlet_recognition voxlet_store)
voxlet_tests(session
  session/recording_buffer_test.cpp
  session/deadlines_test.cpp)
endif()
