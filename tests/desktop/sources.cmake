# The dictation road on a real headless Wayland desktop (sway, PipeWire, GTK3
# with AT-SPI, wtype, wl-clipboard, mako), run as one check in one desktop
# session: tests/desktop/run.sh.
if(VOXLET_TESTS AND TARGET voxlet_control AND TARGET fake_cloud)
  add_test(NAME desktop
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop/run.sh $<TARGET_FILE:voxlet> $<TARGET_FILE:fake_cloud>)
  # It measures audio timing: nothing else runs beside it.
  set_tests_properties(desktop PROPERTIES LABELS desktop TIMEOUT 360 PROCESSORS 2)
endif()
