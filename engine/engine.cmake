# The voice engine: options (device interfaces, callbacks) and the engine.

# The engine's public records and device interfaces, usable on their own by
# the device adapters.
add_library(talvox_engine_api STATIC ${CMAKE_CURRENT_SOURCE_DIR}/options.cpp)
target_link_libraries(talvox_engine_api PUBLIC talvox_base PRIVATE nlohmann_json::nlohmann_json)
talvox_add_test(NAME options_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/options_test.cpp
  LIBS talvox_engine_api LABELS "unit;tsan")

# Host of the built-in signaling endpoint "wss://<host>/ws", used when neither
# the options nor TALVOX_SERVER_URL name a server.
set(TALVOX_SIGNALING_HOST "signal.talvox.app" CACHE STRING
  "Host of the built-in signaling endpoint (wss://<host>/ws)")

add_library(talvox_engine STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/engine.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/session.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/dispatch.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/audio_paths.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/loops.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ice_upkeep.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controls.cpp)
target_link_libraries(talvox_engine
  PUBLIC talvox_engine_api talvox_base talvox_probe talvox_audio talvox_signaling talvox_webrtc
         Threads::Threads)
target_compile_definitions(talvox_engine PRIVATE
  TALVOX_SIGNALING_HOST="${TALVOX_SIGNALING_HOST}")

# The engine's test seam (engine_test_access.h): linked by tests and
# benchmarks only, never by a program.
add_library(talvox_engine_testing STATIC ${CMAKE_CURRENT_SOURCE_DIR}/engine_test_access.cpp)
target_link_libraries(talvox_engine_testing PUBLIC talvox_engine)

talvox_add_test(NAME device_changes_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/device_changes_test.cpp
  LIBS talvox_engine talvox_engine_testing talvox_test_support LABELS "unit;tsan")
talvox_add_test(NAME device_switch_stress_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/device_switch_stress_test.cpp
  LIBS talvox_engine talvox_engine_testing talvox_test_support LABELS "unit;tsan")
talvox_add_test(NAME engine_paths_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_paths_test.cpp
  LIBS talvox_engine talvox_engine_testing talvox_test_support LABELS "unit;tsan")
talvox_add_test(NAME session_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/session_test.cpp
  LIBS talvox_engine talvox_test_support LABELS "unit;tsan")
