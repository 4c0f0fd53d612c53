# `cmake --install` lays out a station folder: the programs with the files
# they look for beside themselves, and what a line PC needs to set up.
#
#   <prefix>/fwupgrade[.exe]            the window (when built)
#   <prefix>/fwupgrade-cli[.exe]        the headless front end
#   <prefix>/fwupgrade.ini              sample settings (not replaced once there)
#   <prefix>/70-fwupgrade.rules         udev: access for the user at the seat (Linux)
#   <prefix>/70-fwupgrade-group.rules   udev: access for group plugdev (Linux)
#   <prefix>/README-STATION.md          installing, permissions, results
#
# The programs keep their settings and result log beside themselves, so the
# layout is flat and the folder must be writable by the station's user.
# Default prefix /opt/fwupgrade; `cmake --install <build> --prefix <dir>`
# puts the station anywhere.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/opt/fwupgrade" CACHE PATH "Station folder" FORCE)
endif()

set(_fw_station_programs "")
foreach(program fwupgrade fwupgrade-cli)
  if(TARGET ${program})
    list(APPEND _fw_station_programs ${program})
  endif()
endforeach()
if(_fw_station_programs)
  install(TARGETS ${_fw_station_programs} RUNTIME DESTINATION . COMPONENT station)
endif()

if(WIN32)
  # Windows needs no device rules: any user may open a HID interface.
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/README-STATION.md DESTINATION . COMPONENT station)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/70-fwupgrade.rules ${PROJECT_SOURCE_DIR}/deploy/70-fwupgrade-group.rules
                ${PROJECT_SOURCE_DIR}/deploy/README-STATION.md
          DESTINATION . PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT station)
endif()

# A station's own settings survive a reinstall: the sample goes in only
# where there is none yet. Nothing installs or touches the result logs.
install(CODE "
  set(_fw_ini \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/fwupgrade.ini\")
  if(EXISTS \"\${_fw_ini}\")
    message(STATUS \"Kept: \${_fw_ini}\")
  else()
    file(INSTALL \"${PROJECT_SOURCE_DIR}/deploy/fwupgrade.ini\" DESTINATION \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
" COMPONENT station)

# The station folder as one zip (`cpack -G ZIP` in the build tree): the same
# files `cmake --install` lays out, under one top folder.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME fwupgrade)
set(CPACK_PACKAGE_FILE_NAME "fwupgrade-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
