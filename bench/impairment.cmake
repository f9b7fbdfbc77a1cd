# Speech over impaired links with the receive side's tools on and off: two
# engines on loopback, iptables loss rules and talvox-delay-queue (root in
# its own network namespace, as scripts/bench runs it).
if(TARGET talvox_engine AND TARGET talvox_test_server AND TARGET talvox-delay-queue)
  talvox_add_bench(NAME bench_impairment SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/impairment_bench.cpp
    LIBS talvox_engine talvox_engine_testing talvox_test_support talvox_test_server)
  target_compile_definitions(bench_impairment PRIVATE TALVOX_DELAY_QUEUE="$<TARGET_FILE:talvox-delay-queue>")
  add_dependencies(bench_impairment talvox-delay-queue)
endif()
