# The page's pure modules (studio/page) under Node's own test runner: the
# tests import the modules the Studio serves, with no browser. Labelled with
# the browser tests, which check the page as a whole.
if(VOXLET_TESTS)
  # The modules the build writes (studio/page/shared.js) are found in its
  # generated/ folder (tests/page/generated.mjs).
  add_test(NAME page_modules
           COMMAND node --import ${PROJECT_SOURCE_DIR}/tests/page/generated.mjs --test ${PROJECT_SOURCE_DIR}/tests/page/
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(page_modules PROPERTIES LABELS browser TIMEOUT 120
                       ENVIRONMENT VOXLET_GENERATED=${PROJECT_BINARY_DIR}/generated)
endif()
