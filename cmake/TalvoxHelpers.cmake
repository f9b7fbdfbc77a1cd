# Shared helpers for the module CMakeLists files.

# Marks a target's sources as signal-processing code: results must follow the
# written arithmetic, so no fused multiply-add contraction.
function(talvox_dsp_sources target)
  target_compile_options(${target} PRIVATE -ffp-contract=off)
endfunction()

# Aggregate targets so a sanitizer build can build only the tests it runs.
if(NOT TARGET all_tests)
  add_custom_target(all_tests)
  add_custom_target(tsan_tests)
endif()

# Exit code of a test program in which a test skipped itself and none failed
# (tests/support/test_main.cpp); CTest reports such a program as skipped.
set(TALVOX_TEST_SKIPPED_EXIT_CODE 77)

# talvox_add_test(NAME n SOURCES s... [LIBS l...] [LABELS l...] [TIMEOUT seconds])
# One GoogleTest program registered with CTest. Label "tsan" puts it into the
# ThreadSanitizer build; label "noasan" keeps it out of the AddressSanitizer run.
# The program's main is talvox_test_main (tests/support/), which also brings
# WaitUntil.
function(talvox_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} talvox_test_main GTest::gtest GTest::gmock Threads::Threads)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
    SKIP_RETURN_CODE ${TALVOX_TEST_SKIPPED_EXIT_CODE})
  add_dependencies(all_tests ${T_NAME})
  if("tsan" IN_LIST T_LABELS)
    add_dependencies(tsan_tests ${T_NAME})
  endif()
endfunction()

# talvox_add_bench(NAME n SOURCES s... [LIBS l...])
function(talvox_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY TALVOX_BENCHES ${B_NAME})
endfunction()
