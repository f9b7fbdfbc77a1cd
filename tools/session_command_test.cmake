# talvox-cli host and join as separate processes against a real room server
# on loopback (WebRTC between them, loopback only).
if(TARGET talvox_test_server)
  talvox_add_test(NAME session_command_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/session_command_test.cpp
    LIBS talvox_test_server talvox_file_devices talvox_speech_compare LABELS "unit;e2e" TIMEOUT 180)
  target_compile_definitions(session_command_test PRIVATE TALVOX_CLI_PATH="$<TARGET_FILE:talvox-cli>")
  add_dependencies(session_command_test talvox-cli)
endif()
