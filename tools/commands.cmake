# Comparing what a member heard with what was sent (the demo's verdict).
add_library(talvox_speech_compare STATIC ${CMAKE_CURRENT_SOURCE_DIR}/speech_compare.cpp)
target_link_libraries(talvox_speech_compare PUBLIC talvox_base)
talvox_add_test(NAME speech_compare_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/speech_compare_test.cpp
  LIBS talvox_speech_compare LABELS "unit")

# What the headless client's subcommands (host, join, devices, compare) need.
target_link_libraries(talvox-cli PRIVATE talvox_file_devices talvox_speech_compare)
if(TARGET talvox_pulse_devices)
  target_link_libraries(talvox-cli PRIVATE talvox_pulse_devices)
  target_compile_definitions(talvox-cli PRIVATE TALVOX_CLI_HAS_PULSE)
endif()
