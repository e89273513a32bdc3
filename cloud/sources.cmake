# The cloud service that recognition and text both use: the HTTP client
# (libcurl in this process, or the daemon's network helper), the API base,
# the cloud value with its gate, posting, the warm-up and chat.
voxlet_library(cloud
  SOURCES
    cloud/api_base.cpp
    cloud/chat.cpp
    cloud/cloud.cpp
    cloud/curl_client.cpp
    cloud/curl_library.cpp
    cloud/network_client.cpp
    cloud/network_helper.cpp
    cloud/network_wire.cpp
  DEPENDS voxlet_store)
# libcurl is loaded at run time (curl_library.cpp); only its headers are used here.
target_include_directories(voxlet_cloud PRIVATE ${CURL_INCLUDE_DIRS})
# The network helper is the executable itself.
voxlet_tests(cloud NEEDS_BINARY
  cloud/api_base_test.cpp
  cloud/chat_test.cpp
  cloud/cloud_test.cpp
  cloud/network_test.cpp
  cloud/network_wire_test.cpp)
