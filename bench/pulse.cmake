# The PulseAudio device adapters: capture callback timing, playback-to-capture
# delay through a null sink's monitor, CPU of an open input and output. Uses
# the server named by PULSE_SERVER, or starts a private one.
if(TARGET talvox_pulse_devices AND TARGET talvox_pulse_testing)
  talvox_add_bench(NAME bench_pulse SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pulse_bench.cpp
    LIBS talvox_pulse_devices talvox_pulse_testing)
endif()
