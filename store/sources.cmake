voxlet_library(store
  SOURCES
    store/settings.cpp
  DEPENDS voxlet_base OpenSSL::Crypto)
voxlet_tests(store
  store/settings_test.cpp)
