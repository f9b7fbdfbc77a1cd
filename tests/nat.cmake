# Calls across NAT routers in a simulated internet of network namespaces
# (scripts/nat-lab): members behind plain and symmetric NATs, a TURN server
# (coturn), the relay-only policy. Needs root, iptables and coturn; changes
# the test namespace's own network, so it runs alone.
if(TARGET talvox-cli AND TARGET talvox-server)
  find_package(OpenSSL REQUIRED)
  talvox_add_test(NAME nat_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/nat_test.cpp
    LIBS talvox_file_devices talvox_speech_compare talvox_webrtc_core OpenSSL::Crypto
    LABELS "e2e;noasan" TIMEOUT 300)
  target_compile_definitions(nat_test PRIVATE
    TALVOX_CLI_PATH="$<TARGET_FILE:talvox-cli>"
    TALVOX_SERVER_PATH="$<TARGET_FILE:talvox-server>"
    TALVOX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(nat_test talvox-cli talvox-server)
  set_tests_properties(nat_test PROPERTIES RUN_SERIAL TRUE)
endif()
