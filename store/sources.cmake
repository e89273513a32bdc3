voxlet_library(store
  SOURCES
    store/settings.cpp
    store/journal.cpp
  DEPENDS voxlet_base OpenSSL::Crypto)
voxlet_tests(store
  store/settings_test.cpp
  store/journal_test.cpp)
voxlet_bench(store bench/journal_bench.cpp)
