# A call between three talvox-cli members with faults injected (real room
# server, WebRTC on loopback, iptables in the test's namespace). Too slow for
# the AddressSanitizer build.
if(TARGET talvox-cli AND TARGET talvox_test_server)
  talvox_add_test(NAME call_faults_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/call_faults_test.cpp
    LIBS talvox_test_server talvox_file_devices LABELS "e2e;noasan" TIMEOUT 420)
  target_compile_definitions(call_faults_test PRIVATE TALVOX_CLI_PATH="$<TARGET_FILE:talvox-cli>")
  add_dependencies(call_faults_test talvox-cli)
endif()

# Echo cancellation in a real echo loop on the private sound server: talvox-cli
# members playing to and recording from null sinks wired into a loop. The test
# command runs it alone, after everything else ("quiet"): on a loaded machine
# the sound server stretches and drops audio and the canceller sometimes stays
# unconverged for more than 5 s.
if(TARGET talvox-cli AND TARGET talvox_test_server AND TARGET talvox_pulse_devices)
  talvox_add_test(NAME echo_loop_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/echo_loop_test.cpp
    LIBS talvox_test_server talvox_pulse_devices LABELS "e2e;noasan;quiet" TIMEOUT 300)
  target_compile_definitions(echo_loop_test PRIVATE TALVOX_CLI_PATH="$<TARGET_FILE:talvox-cli>")
  add_dependencies(echo_loop_test talvox-cli)
  set_tests_properties(echo_loop_test PROPERTIES RUN_SERIAL TRUE)
endif()

# A call between talvox-cli members spread over three room servers sharing
# their rooms through a private redis-server; one server is killed mid-call.
# Real-time audio over WebRTC: too slow for the AddressSanitizer build.
if(TARGET talvox-cli AND TARGET talvox_test_server)
  talvox_add_test(NAME shared_rooms_call_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shared_rooms_call_test.cpp
    LIBS talvox_test_server talvox_server_testing talvox_file_devices LABELS "e2e;noasan" TIMEOUT 240)
  target_compile_definitions(shared_rooms_call_test PRIVATE TALVOX_CLI_PATH="$<TARGET_FILE:talvox-cli>")
  add_dependencies(shared_rooms_call_test talvox-cli)
endif()
