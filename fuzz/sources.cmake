# Fuzz targets (libFuzzer), one per decoder, each with a seed corpus in
# fuzz/corpus/NAME. Built with -DVOXLET_FUZZ=ON and clang. ctest runs each
# target once over its corpus (label "fuzz"); tools/test.d/30-fuzz.sh fuzzes
# each for a fixed time, and tools/fuzz-long for longer, adding what it finds
# to the corpus.
if(VOXLET_FUZZ)
  function(voxlet_fuzz name)
    add_executable(${name}_fuzz fuzz/${name}_fuzz.cpp)
    target_link_libraries(${name}_fuzz PRIVATE ${ARGN})
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    # Every input of the corpus within 10 s and 2 GiB, as when fuzzing.
    add_test(NAME fuzz.${name} COMMAND ${name}_fuzz -runs=0 -timeout=10 -rss_limit_mb=2048
             ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endfunction()
  voxlet_fuzz(window voxlet_delivery)
  voxlet_fuzz(probe voxlet_delivery)
  voxlet_fuzz(journal voxlet_store)
  voxlet_fuzz(rules voxlet_text)
  voxlet_fuzz(settings voxlet_store)
  voxlet_fuzz(word voxlet_control)
  voxlet_fuzz(shaping voxlet_delivery voxlet_text)
  voxlet_fuzz(cloud voxlet_recognition)
  voxlet_fuzz(apibase voxlet_cloud)
  voxlet_fuzz(recipes voxlet_studio)
endif()
