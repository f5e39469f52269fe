# The Debian packages (scripts/package), from one build:
# - quintor: the program built without the desktop (no Qt), the systemd unit, the udev rules of
#   the USB device types, the web administration's page, the demo and the README. What a rack
#   needs, and everything that exists once.
# - quintor-desktop (with the desktop only): the program with its window as quintor-desktop. It
#   depends on quintor of the same version, so the unit, the rules and the page are installed
#   once and a desktop can run the service beside it.
# Their dependencies come from dpkg-shlibdeps, each from its own program.
if(QUINTOR_GUI)
  install(TARGETS quintor_headless RUNTIME DESTINATION bin COMPONENT headless)
  install(PROGRAMS $<TARGET_FILE:quintor> DESTINATION bin RENAME quintor-desktop COMPONENT desktop)
  # A renamed file is no target, which CPACK_STRIP_FILES alone strips.
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/quintor-desktop\")
  endif()" COMPONENT desktop)
else()
  install(TARGETS quintor RUNTIME DESTINATION bin COMPONENT headless)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/quintor.service DESTINATION lib/systemd/system COMPONENT headless)
# Every rules file there, whichever device families brought one.
file(GLOB QUINTOR_UDEV_RULES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/*.rules
     ${CMAKE_SOURCE_DIR}/packaging/udev/*.rules)
if(QUINTOR_UDEV_RULES)
  install(FILES ${QUINTOR_UDEV_RULES} DESTINATION lib/udev/rules.d COMPONENT headless)
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/demo/ DESTINATION share/doc/quintor/examples/demo COMPONENT headless)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/quintor COMPONENT headless)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quintor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Control gateway for radio and TV studios")
set(CPACK_PACKAGE_CONTACT "Quintor developers <quintor@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
if(QUINTOR_GUI)
  set(CPACK_COMPONENTS_ALL headless desktop)
else()
  set(CPACK_COMPONENTS_ALL headless)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_HEADLESS_PACKAGE_NAME quintor)
# The first line is the summary.
set(CPACK_DEBIAN_HEADLESS_DESCRIPTION
    "Control gateway for radio and TV studios\nThe gateway as a service, administered from a browser (no desktop).")
# Not a library: the maintainer scripts create the service user with it.
set(CPACK_DEBIAN_HEADLESS_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_HEADLESS_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst
                                                ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm)

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME quintor-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION
    "Control gateway for radio and TV studios: the desktop\nThe gateway with its window (Qt), as quintor-desktop.")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "quintor (= ${PROJECT_VERSION})")
include(CPack)
