voxlet_library(store
  SOURCES
    store/crypto_library.cpp
    store/settings.cpp
    store/journal.cpp
    store/journal_cipher.cpp
  DEPENDS voxlet_base)
# libcrypto is loaded at run time (crypto_library.cpp); only its headers are used.
target_include_directories(voxlet_store PUBLIC ${OPENSSL_INCLUDE_DIR})
voxlet_tests(store
  store/settings_test.cpp
  store/journal_test.cpp)
voxlet_bench(store bench/journal_bench.cpp)
