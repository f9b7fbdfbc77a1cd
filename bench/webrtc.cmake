# Peer mesh benchmarks: real webrtcbin connections on 127.0.0.1.
if(TARGET talvox_webrtc)
  talvox_add_bench(NAME bench_webrtc SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/webrtc_bench.cpp LIBS talvox_webrtc)
endif()
