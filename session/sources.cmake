# Delivery: the focused window and its route, typing and clipboard, the field
# probe.
voxlet_library(delivery
  SOURCES
    session/window.cpp
    session/typing.cpp
    session/probe.cpp
  DEPENDS voxlet_store PkgConfig::RE2 OpenSSL::Crypto)
voxlet_embed(voxlet_delivery session/probe_program.py kProbeProgram)
voxlet_tests(delivery
  session/window_test.cpp
  session/typing_test.cpp
  session/probe_test.cpp)
