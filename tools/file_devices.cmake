# File-backed audio devices for the headless client: a sound file as the
# microphone, a WAV file as the speaker.
pkg_check_modules(TALVOX_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
add_library(talvox_file_devices STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/wav_file_input.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wav_file_output.cpp)
target_link_libraries(talvox_file_devices PUBLIC talvox_engine_api PkgConfig::TALVOX_SNDFILE Threads::Threads)
talvox_add_test(NAME wav_file_devices_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wav_file_devices_test.cpp
  LIBS talvox_file_devices LABELS "unit;tsan")

# Comparing what a member heard with what was sent (the demo's verdict).
add_library(talvox_speech_compare STATIC ${CMAKE_CURRENT_SOURCE_DIR}/speech_compare.cpp)
target_link_libraries(talvox_speech_compare PUBLIC talvox_base)
talvox_add_test(NAME speech_compare_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/speech_compare_test.cpp
  LIBS talvox_speech_compare LABELS "unit")
