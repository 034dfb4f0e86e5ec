# Install rules and the Debian package.
#
# The binary goes to sbin: veyrun is a system daemon started by the service
# manager, not a command for users, so it sits beside the other daemons and its
# manual is in section 8.
include(GNUInstallDirs)

set(VEYRUN_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Folder of the systemd unit, relative to the install prefix")

install(TARGETS veyrun RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# veyrun-passwd is for any user who makes a hash, so bin and section 1.
install(TARGETS veyrun-passwd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/veyrun-passwd.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/veyrun.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES packaging/veyrun.toml.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# Not into /etc/fail2ban: a jail that enables itself is the administrator's choice.
install(DIRECTORY packaging/fail2ban/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/fail2ban)

install(CODE "
  set(VEYRUN_UNIT_TEMPLATE \"${PROJECT_SOURCE_DIR}/packaging/veyrun.service.in\")
  set(VEYRUN_UNIT_DIR \"${VEYRUN_SYSTEMD_UNITDIR}\")
  set(VEYRUN_SBIN_DIR \"${CMAKE_INSTALL_SBINDIR}\")
")
install(SCRIPT cmake/InstallUnit.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veyrun)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small LDAP server for external authentication")
set(CPACK_PACKAGE_DESCRIPTION
    "Answers simple binds and searches for POSIX accounts, groups and SSH keys
from a TOML file (local or in S3) or by proxying to upstream LDAP servers,
with a status page and statistics over HTTP.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debian ships binaries stripped; debugging uses the build tree.
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "veyrun maintainers <root@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
