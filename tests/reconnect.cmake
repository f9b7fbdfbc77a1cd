# Members riding out the loss of their room server (real server, real WebRTC on loopback).
if(TARGET talvox_engine AND TARGET talvox_test_server)
  talvox_add_test(NAME engine_reconnect_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_reconnect_test.cpp
    LIBS talvox_engine talvox_test_support talvox_test_server LABELS "unit;e2e" TIMEOUT 180)
endif()
