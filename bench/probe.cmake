# Latency probe: cost of a recording call, of one analysis, and the drain task's CPU use.
if(TARGET talvox_probe)
  talvox_add_bench(NAME bench_probe SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/probe_bench.cpp
    LIBS talvox_probe)
  target_compile_options(bench_probe PRIVATE -Wno-missing-field-initializers)
endif()
