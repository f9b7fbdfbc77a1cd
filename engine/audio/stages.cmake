# The six processing stages of the audio module: echo canceller (with its
# reference ring and delay estimator), noise suppressor, de-reverberation,
# gain control, voice activity, comfort noise.
# Included by engine/audio/CMakeLists.txt after talvox_audio is declared.
target_sources(talvox_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/aec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aec_taps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aec_dump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reference_ring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delay_estimator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/noise_suppressor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dereverb.cpp
  ${CMAKE_CURRENT_LIST_DIR}/agc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vad.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cng.cpp
)

foreach(stage aec aec_taps delay_estimator reference_ring noise_suppressor dereverb agc vad cng)
  talvox_add_test(NAME ${stage}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${stage}_test.cpp
    LIBS talvox_audio
    LABELS "unit;tsan")
  talvox_dsp_sources(${stage}_test)
endforeach()

# The tap loops chain their additions one after another on purpose; GCC's
# straight-line vectoriser pairs the two sums into one vector and keeps it on
# the stack, which puts a store and a load into every step of the chain.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/aec_taps.cpp PROPERTIES COMPILE_OPTIONS -fno-tree-slp-vectorize)
