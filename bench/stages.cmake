# Benchmarks of the six processing stages and the capture chain, beside the
# echo cancellers and preprocessors Linux users already have: speexdsp and
# WebRTC audio processing 0.3 (bench-only dependencies). Also prints the echo
# return loss enhancement of all three cancellers on one synthetic echo path.
if(TARGET talvox_audio)
  talvox_add_bench(NAME bench_stages SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stages_bench.cpp LIBS talvox_audio talvox_testing)
  pkg_check_modules(SPEEXDSP IMPORTED_TARGET speexdsp)
  if(SPEEXDSP_FOUND)
    target_link_libraries(bench_stages PRIVATE PkgConfig::SPEEXDSP)
    target_compile_definitions(bench_stages PRIVATE TALVOX_HAVE_SPEEXDSP=1)
  endif()
  pkg_check_modules(WEBRTC_APM IMPORTED_TARGET webrtc-audio-processing)
  if(WEBRTC_APM_FOUND)
    target_link_libraries(bench_stages PRIVATE PkgConfig::WEBRTC_APM)
    target_compile_definitions(bench_stages PRIVATE TALVOX_HAVE_WEBRTC_APM=1)
  endif()
endif()
