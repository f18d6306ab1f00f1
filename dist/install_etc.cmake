# Runs at install time, when CMAKE_INSTALL_PREFIX is the prefix given then: the settings and the
# logrotate file go to PREFIX/etc (/etc for the prefix /usr, as Debian's packages have it), and
# the unit is written for that prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(kelvra_sysconf /etc)
else()
  set(kelvra_sysconf "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(KELVRA_CONFIG_DIR "${kelvra_sysconf}/kelvra")
set(KELVRA_INSTALLED_BINARY "${CMAKE_INSTALL_PREFIX}/${KELVRA_SBINDIR}/kelvra")
configure_file("${KELVRA_SOURCE_DIR}/dist/kelvra.service" "${KELVRA_DIST_OUT}/unit/kelvra.service"
               @ONLY)
file(INSTALL DESTINATION "${KELVRA_CONFIG_DIR}" TYPE FILE RENAME KELVRA.INI
     PERMISSIONS OWNER_READ OWNER_WRITE FILES "${KELVRA_SOURCE_DIR}/dist/KELVRA.INI.example")
file(INSTALL DESTINATION "${kelvra_sysconf}/logrotate.d" TYPE FILE RENAME kelvra
     FILES "${KELVRA_SOURCE_DIR}/dist/kelvra.logrotate")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${KELVRA_DIST_OUT}/unit/kelvra.service")
