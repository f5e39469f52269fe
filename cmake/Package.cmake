# The Debian package (scripts/package): the program, the systemd unit, the udev rules of the USB
# device types, and the demo as an example. Its dependencies come from dpkg-shlibdeps.
install(TARGETS quintor RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/quintor.service DESTINATION lib/systemd/system)
# Every rules file there, whichever device families brought one.
file(GLOB QUINTOR_UDEV_RULES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/*.rules
     ${CMAKE_SOURCE_DIR}/packaging/udev/*.rules)
if(QUINTOR_UDEV_RULES)
  install(FILES ${QUINTOR_UDEV_RULES} DESTINATION lib/udev/rules.d)
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/demo/ DESTINATION share/doc/quintor/examples/demo)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/quintor)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quintor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Control gateway for radio and TV studios")
set(CPACK_PACKAGE_CONTACT "Quintor developers <quintor@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not a library: the maintainer scripts create the service user with it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm
                                       ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
