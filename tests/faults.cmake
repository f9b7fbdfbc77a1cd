# A call between three talvox-cli members with faults injected (real room
# server, WebRTC on loopback, iptables in the test's namespace). Too slow for
# the AddressSanitizer build.
if(TARGET talvox-cli AND TARGET talvox_test_server)
  talvox_add_test(NAME call_faults_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/call_faults_test.cpp
    LIBS talvox_test_server talvox_file_devices LABELS "e2e;noasan" TIMEOUT 420)
  target_compile_definitions(call_faults_test PRIVATE TALVOX_CLI_PATH="$<TARGET_FILE:talvox-cli>")
  add_dependencies(call_faults_test talvox-cli)
endif()
