# What the headless client's subcommands (host, join, devices, compare) need.
include(${CMAKE_CURRENT_SOURCE_DIR}/file_devices.cmake)
target_link_libraries(talvox-cli PRIVATE talvox_file_devices talvox_speech_compare)
if(TARGET talvox_shell_devices)
  target_link_libraries(talvox-cli PRIVATE talvox_shell_devices)
  target_compile_definitions(talvox-cli PRIVATE TALVOX_CLI_HAS_PULSE)
endif()
