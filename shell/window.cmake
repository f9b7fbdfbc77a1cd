# The desktop program: window, page bridge and the bound App object.
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(TALVOX_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 libsoup-3.0 x11)

# Method table and argument checking: no GTK, testable on its own.
add_library(talvox_shell_bridge STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/bridge.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/shell_context.cpp)
target_link_libraries(talvox_shell_bridge PUBLIC talvox_base nlohmann_json::nlohmann_json)
talvox_add_test(NAME bridge_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bridge_test.cpp
  LIBS talvox_shell_bridge LABELS "unit")

# The page built in this build tree (frontend/CMakeLists.txt), embedded as GLib resources.
if(NOT TALVOX_FRONTEND_DIST)
  message(FATAL_ERROR "shell: the window needs the page built by frontend/ (TALVOX_FRONTEND_DIST)")
endif()
set(TALVOX_PAGE_C ${CMAKE_CURRENT_BINARY_DIR}/embedded_page_resources.c)
add_custom_command(
  OUTPUT ${TALVOX_PAGE_C}
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/embed-page.sh ${TALVOX_FRONTEND_DIST} ${TALVOX_PAGE_C}
  DEPENDS talvox_frontend ${CMAKE_CURRENT_SOURCE_DIR}/embed-page.sh ${TALVOX_FRONTEND_DIST}/index.html
  COMMENT "Embedding the built page"
  VERBATIM)

add_library(talvox_shell_window STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/window.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/embedded_page.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/x11_key_grab.cpp
  ${TALVOX_PAGE_C})
target_link_libraries(talvox_shell_window PUBLIC talvox_shell_bridge talvox_shell_calls PkgConfig::TALVOX_WEBKIT)
target_compile_options(talvox_shell_window PRIVATE -Wno-missing-field-initializers)

if(TARGET talvox_engine)
  add_library(talvox_shell_app STATIC ${CMAKE_CURRENT_SOURCE_DIR}/app.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/local_room_server.cpp)
  target_link_libraries(talvox_shell_app PUBLIC talvox_shell_bridge talvox_shell_settings talvox_engine talvox_version
    talvox_room_server)
  if(TARGET talvox_pulse_devices)
    add_executable(talvox ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    target_link_libraries(talvox PRIVATE talvox_shell_app talvox_shell_window talvox_pulse_devices OpenSSL::Crypto)
    add_test(NAME talvox_start_failure_test
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/window_test/start_failure.sh $<TARGET_FILE:talvox>)
    set_tests_properties(talvox_start_failure_test PROPERTIES LABELS "unit" TIMEOUT 120)
  endif()
endif()
include(${CMAKE_CURRENT_SOURCE_DIR}/app_test.cmake)
