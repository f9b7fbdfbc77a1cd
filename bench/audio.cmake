# Benchmarks of the audio foundation: FFT (beside FFTW3), spectral frame,
# Opus codec, mixer and stream buffers.
if(TARGET talvox_audio)
  talvox_add_bench(NAME bench_fft SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fft_bench.cpp LIBS talvox_audio)
  target_compile_options(bench_fft PRIVATE -ffp-contract=off)
  pkg_check_modules(FFTW3 IMPORTED_TARGET fftw3)
  if(FFTW3_FOUND)
    target_link_libraries(bench_fft PRIVATE PkgConfig::FFTW3)
    target_compile_definitions(bench_fft PRIVATE TALVOX_HAVE_FFTW3=1)
  endif()
  talvox_add_bench(NAME bench_codec SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codec_bench.cpp LIBS talvox_audio)
  talvox_add_bench(NAME bench_mixer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mixer_bench.cpp LIBS talvox_audio)
endif()
