# Text shaping: vocabulary rules and voice macros, spoken layout and local
# formatting, the cloud editing policy.
voxlet_library(text
  SOURCES
    text/editing.cpp
    text/fold.cpp
    text/layout.cpp
    text/matches.cpp
    text/phrase_search.cpp
    text/vocabulary.cpp
  DEPENDS voxlet_cloud PkgConfig::RE2 PkgConfig::UTF8PROC)
voxlet_tests(text
  text/editing_test.cpp
  text/fold_test.cpp
  text/layout_test.cpp
  text/phrase_search_test.cpp
  text/vocabulary_test.cpp)
voxlet_bench(text bench/text_bench.cpp)
