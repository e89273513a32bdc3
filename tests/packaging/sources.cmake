# The packages, the manual page, the completions and the help, as a user of
# a Linux desktop meets them (ctest label `packaging`): shell scripts that run
# the real shells, man, lintian and makepkg against the built executable.
if(VOXLET_TESTS)
  add_test(NAME packaging_shell
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/shell_test.sh $<TARGET_FILE:voxlet>)
  add_test(NAME packaging_deb
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/packages_test.sh deb ${PROJECT_BINARY_DIR})
  add_test(NAME packaging_user
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/packages_test.sh user ${PROJECT_BINARY_DIR})
  # Builds the executable again from a source archive, as Arch's builders do,
  # on every core (makepkg's MAKEFLAGS from tools/package): ctest counts it
  # as using every core, so no timed test runs beside that build.
  add_test(NAME packaging_arch
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/packages_test.sh arch ${PROJECT_BINARY_DIR})
  set_tests_properties(packaging_shell packaging_deb packaging_user PROPERTIES LABELS packaging TIMEOUT 300)
  cmake_host_system_information(RESULT VOXLET_CORES QUERY NUMBER_OF_LOGICAL_CORES)
  set_tests_properties(packaging_arch PROPERTIES LABELS packaging TIMEOUT 1800 PROCESSORS ${VOXLET_CORES})
endif()
