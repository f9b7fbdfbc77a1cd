# Installing and the Debian package: the three programs, a desktop entry and
# the logo as the icon.
foreach(t talvox talvox-cli talvox-server)
  if(TARGET ${t})
    install(TARGETS ${t} RUNTIME DESTINATION bin)
  endif()
endforeach()
if(TARGET talvox)
  install(FILES ${PROJECT_SOURCE_DIR}/shell/talvox.desktop DESTINATION share/applications)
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
include(CPack)

# The package's file list and dependencies.
if(TARGET talvox AND TARGET talvox-cli AND TARGET talvox-server)
  add_test(NAME package_test COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-package ${PROJECT_BINARY_DIR})
  set_tests_properties(package_test PROPERTIES LABELS "package" TIMEOUT 600 RUN_SERIAL TRUE)
endif()
