# The bound App without a window: a real engine on fake devices and the real
# room server on loopback. The fake devices are declared under tests/, which
# is read after this directory, so the test is added once the whole project
# has been read.
set_property(GLOBAL PROPERTY TALVOX_APP_TEST_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/app_test.cpp)
function(talvox_add_app_test)
  if(TARGET talvox_shell_app AND TARGET talvox_test_support AND TARGET talvox_test_server)
    get_property(src GLOBAL PROPERTY TALVOX_APP_TEST_SOURCE)
    talvox_add_test(NAME app_test SOURCES ${src}
      LIBS talvox_shell_app talvox_engine_testing talvox_test_support talvox_test_server LABELS "unit" TIMEOUT 240)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL talvox_add_app_test)
