# Load on talvox-server: 500 connections in 100 rooms, relay latency and rate
# (also on instances sharing rooms through Redis).
if(TARGET talvox_test_server)
  find_package(Boost 1.81 REQUIRED)
  find_package(nlohmann_json REQUIRED)
  talvox_add_bench(NAME bench_signaling_load
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/signaling_load_bench.cpp
    LIBS talvox_server_testing talvox_base Boost::headers nlohmann_json::nlohmann_json)
endif()
