# Runs at install time, when CMAKE_INSTALL_PREFIX is the prefix given then: the settings and the
# logrotate file go to PREFIX/etc (/etc for the prefix /usr, as Debian's packages have it), and
# the units are written for that prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(kelvra_sysconf /etc)
else()
  set(kelvra_sysconf "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(KELVRA_CONFIG_DIR "${kelvra_sysconf}/kelvra")
set(KELVRA_INSTALLED_BINARY "${CMAKE_INSTALL_PREFIX}/${KELVRA_SBINDIR}/kelvra")
# One unit for one account, and the template kelvra@NAME for one account each, with its
# settings in a folder NAME of their own and its state in /var/lib/kelvra/NAME.
foreach(unit kelvra kelvra@)
  if(unit STREQUAL "kelvra")
    set(KELVRA_UNIT_DESCRIPTION "KELVRA dynamic-DNS update agent")
    set(KELVRA_UNIT_STATE kelvra)
    set(KELVRA_UNIT_SETTINGS "${KELVRA_CONFIG_DIR}")
  else()
    set(KELVRA_UNIT_DESCRIPTION "KELVRA dynamic-DNS update agent for %i")
    set(KELVRA_UNIT_STATE kelvra/%i)
    set(KELVRA_UNIT_SETTINGS "${KELVRA_CONFIG_DIR}/%i")
  endif()
  # systemd names a folder under /etc alone; settings kept elsewhere go without the mode check.
  if(KELVRA_UNIT_SETTINGS MATCHES "^/etc/(.+)$")
    set(KELVRA_UNIT_CONFIGURATION "ConfigurationDirectory=${CMAKE_MATCH_1}")
  else()
    set(KELVRA_UNIT_CONFIGURATION "# Settings outside /etc: no ConfigurationDirectory.")
  endif()
  configure_file("${KELVRA_SOURCE_DIR}/dist/kelvra.service"
                 "${KELVRA_DIST_OUT}/unit/${unit}.service" @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
       FILES "${KELVRA_DIST_OUT}/unit/${unit}.service")
endforeach()
file(INSTALL DESTINATION "${KELVRA_CONFIG_DIR}" TYPE FILE RENAME KELVRA.INI
     PERMISSIONS OWNER_READ OWNER_WRITE FILES "${KELVRA_SOURCE_DIR}/dist/KELVRA.INI.example")
file(INSTALL DESTINATION "${kelvra_sysconf}/logrotate.d" TYPE FILE RENAME kelvra
     FILES "${KELVRA_SOURCE_DIR}/dist/kelvra.logrotate")
