# The voice engine: options (device interfaces, callbacks) and the engine.

# The engine's public records and device interfaces, usable on their own by
# the device adapters.
add_library(talvox_engine_api STATIC ${CMAKE_CURRENT_SOURCE_DIR}/options.cpp)
target_link_libraries(talvox_engine_api PUBLIC talvox_base)
talvox_add_test(NAME options_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/options_test.cpp
  LIBS talvox_engine_api LABELS "unit;tsan")
