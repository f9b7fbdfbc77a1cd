# Installing and the Debian package: the three programs with their manual
# pages, a desktop entry, the logo as the icon and the room server's
# systemd unit.
set(_man_sources
  talvox=${PROJECT_SOURCE_DIR}/shell/talvox.1.in
  talvox-cli=${PROJECT_SOURCE_DIR}/tools/talvox-cli.1.in
  talvox-server=${PROJECT_SOURCE_DIR}/server/talvox-server.1.in)
set(_man_pages)
foreach(entry IN LISTS _man_sources)
  string(REPLACE "=" ";" pair ${entry})
  list(GET pair 0 t)
  list(GET pair 1 src)
  if(TARGET ${t})
    install(TARGETS ${t} RUNTIME DESTINATION bin)
    # The page carries the project version; installed compressed, as Debian does.
    configure_file(${src} ${PROJECT_BINARY_DIR}/man/${t}.1 @ONLY)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${t}.1.gz
      COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/man/${t}.1 > ${PROJECT_BINARY_DIR}/man/${t}.1.gz
      DEPENDS ${PROJECT_BINARY_DIR}/man/${t}.1
      VERBATIM)
    list(APPEND _man_pages ${PROJECT_BINARY_DIR}/man/${t}.1.gz)
  endif()
endforeach()
add_custom_target(talvox_man_pages ALL DEPENDS ${_man_pages})
install(FILES ${_man_pages} DESTINATION share/man/man1)
# The room server as a system service, installed disabled.
if(TARGET talvox-server)
  install(FILES ${PROJECT_SOURCE_DIR}/server/talvox-server.service DESTINATION lib/systemd/system)
endif()
if(TARGET talvox)
  install(FILES ${PROJECT_SOURCE_DIR}/shell/app.talvox.Talvox.desktop DESTINATION share/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/shell/talvox.svg DESTINATION share/icons/hicolor/scalable/apps)
endif()

set(CPACK_PACKAGE_NAME talvox)
set(CPACK_PACKAGE_VENDOR "Talvox")
set(CPACK_PACKAGE_CONTACT "Talvox developers <dev@talvox.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Voice chat for small groups")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# Shared libraries found by dpkg-shlibdeps, plus what is loaded at run time:
# the GStreamer elements of the WebRTC path.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
# The programs go in without their debug information.
set(CPACK_STRIP_FILES ON)
include(CPack)

# The package's file list and dependencies.
if(TARGET talvox AND TARGET talvox-cli AND TARGET talvox-server)
  add_test(NAME package_test COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-package ${PROJECT_BINARY_DIR})
  set_tests_properties(package_test PROPERTIES LABELS "package" TIMEOUT 600 RUN_SERIAL TRUE)
endif()
