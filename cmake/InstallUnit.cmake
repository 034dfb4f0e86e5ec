# Writes the systemd unit at install time, naming the binary by its installed
# path: CPack installs with a prefix of its own. Set by Install.cmake:
# VEYRUN_UNIT_TEMPLATE, VEYRUN_UNIT_DIR and VEYRUN_SBIN_DIR (relative or absolute).
foreach(var IN ITEMS VEYRUN_UNIT_DIR VEYRUN_SBIN_DIR)
  if(NOT IS_ABSOLUTE "${${var}}")
    set(${var} "${CMAKE_INSTALL_PREFIX}/${${var}}")
  endif()
endforeach()
set(VEYRUN_SBINDIR "${VEYRUN_SBIN_DIR}")
set(unit "$ENV{DESTDIR}${VEYRUN_UNIT_DIR}/veyrun.service")
message(STATUS "Installing: ${unit}")
configure_file("${VEYRUN_UNIT_TEMPLATE}" "${unit}" @ONLY)
