# What `cmake --install` lays out, in one of two layouts (FW_INSTALL_LAYOUT).
#
# The programs keep their settings and result log beside themselves (they
# find both from their own path, /proc/self/exe, which names the file
# behind any link), so the executables live in a station folder the
# station's users may write to, in both layouts.
#
# folder (default): one self-contained station folder at the prefix
# (default /opt/fwupgrade; `cmake --install <build> --prefix <dir>` puts it
# anywhere). The Windows zip and installer are this layout.
#
#   <prefix>/fwupgrade, fwupgrade-cli   the programs (.exe on Windows)
#   <prefix>/fwupgrade-emulate          the emulator (Linux)
#   <prefix>/fwupgrade.ini              sample settings (not replaced once there)
#   <prefix>/70-fwupgrade.rules         udev: access for the user at the seat
#   <prefix>/70-fwupgrade-group.rules   udev: access for group plugdev
#   <prefix>/README-STATION.md          installing, permissions, results
#   <prefix>/man/man1/*.1               manual pages
#   <prefix>/bash-completion/fwupgrade-cli
#
# system: the Debian package's layout, prefix /usr. The station folder is
# /var/lib/fwupgrade, writable by the group fwupgrade, because the result
# logs it gains are state the programs write; the settings stay a
# configuration file under /etc, reached through a link in the station
# folder.
#
#   /var/lib/fwupgrade/fwupgrade, fwupgrade-cli   the programs
#   /var/lib/fwupgrade/fwupgrade.ini -> /etc/fwupgrade/fwupgrade.ini
#   /etc/fwupgrade/fwupgrade.ini                  the settings (a conffile)
#   /usr/bin/fwupgrade, fwupgrade-cli             links to the programs
#   /usr/bin/fwupgrade-emulate                    the emulator (its own package)
#   /lib/udev/rules.d/70-fwupgrade.rules          seat user and group fwupgrade
#   /usr/share/man/man1, bash-completion, applications, icons, doc
#
# Components: "station" (the station's programs and files) and "emulate"
# (fwupgrade-emulate); packages are built per component.
#
# Before anything is copied, the install refuses a build whose stored
# firmware image is the generated sample, unless FW_INSTALL_SAMPLE_IMAGE is
# on: the sample is accepted by the tool and would be flashed into real
# controllers.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  if(FW_INSTALL_LAYOUT STREQUAL "system")
    set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Installation prefix" FORCE)
  else()
    set(CMAKE_INSTALL_PREFIX "/opt/fwupgrade" CACHE PATH "Station folder" FORCE)
  endif()
endif()

# The sample guard. The stored image's own bytes are checked too, so a copy
# of the sample named as FW_FIRMWARE_IMAGE is refused as well.
get_property(_fw_stored_image GLOBAL PROPERTY FW_STORED_IMAGE_FILE)
get_property(_fw_stored_is_sample GLOBAL PROPERTY FW_STORED_IMAGE_IS_SAMPLE)
install(CODE "
  set(_fw_sample ${_fw_stored_is_sample})
  set(_fw_sample_allowed ${FW_INSTALL_SAMPLE_IMAGE})
  if(NOT _fw_sample AND EXISTS \"${_fw_stored_image}\")
    file(STRINGS \"${_fw_stored_image}\" _fw_notice LIMIT_COUNT 1 REGEX \"FWUPGRADE SAMPLE IMAGE\")
    if(_fw_notice)
      set(_fw_sample TRUE)
    endif()
  endif()
  if(_fw_sample AND NOT _fw_sample_allowed)
    message(FATAL_ERROR \"This build stores the generated sample firmware image, which the tool \"
      \"accepts and would write into real controllers: it is not installed or packaged. \"
      \"Configure with -DFW_FIRMWARE_IMAGE=/path/to/real.bin, or, for a demo or a test \"
      \"station only, with -DFW_INSTALL_SAMPLE_IMAGE=ON.\")
  elseif(_fw_sample)
    message(STATUS \"Installing a build that stores the SAMPLE firmware image (FW_INSTALL_SAMPLE_IMAGE=ON)\")
  endif()
" ALL_COMPONENTS)

set(_fw_deploy ${PROJECT_SOURCE_DIR}/deploy)
set(_fw_programs fwupgrade-cli)
if(TARGET fwupgrade)
  list(APPEND _fw_programs fwupgrade)
endif()

if(FW_INSTALL_LAYOUT STREQUAL "folder")
  install(TARGETS ${_fw_programs} RUNTIME DESTINATION . COMPONENT station)
  if(TARGET fwupgrade-emulate)
    install(TARGETS fwupgrade-emulate RUNTIME DESTINATION . COMPONENT emulate)
  endif()
  install(FILES ${_fw_deploy}/README-STATION.md DESTINATION . COMPONENT station)
  if(NOT WIN32)
    install(FILES ${_fw_deploy}/70-fwupgrade.rules ${_fw_deploy}/70-fwupgrade-group.rules DESTINATION .
            COMPONENT station)
    install(FILES ${FW_MAN_PAGES_STATION} DESTINATION man/man1 COMPONENT station)
    install(FILES ${FW_MAN_PAGES_EMULATE} DESTINATION man/man1 COMPONENT emulate)
    install(FILES ${FW_BASH_COMPLETION} DESTINATION bash-completion COMPONENT station)
  endif()
  # A station's own settings survive a reinstall: the sample goes in only
  # where there is none yet. Nothing installs or touches the result logs.
  install(CODE "
    set(_fw_ini \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/fwupgrade.ini\")
    if(EXISTS \"\${_fw_ini}\")
      message(STATUS \"Kept: \${_fw_ini}\")
    else()
      file(INSTALL \"${_fw_deploy}/fwupgrade.ini\" DESTINATION \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\"
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  " COMPONENT station)
else()
  # The system layout.
  include(GNUInstallDirs)
  set(FW_STATION_DIR "/var/lib/fwupgrade" CACHE PATH "Station folder of the system layout")
  set(FW_SYSCONF_DIR "/etc/fwupgrade" CACHE PATH "Settings folder of the system layout")
  set(FW_UDEV_RULES_DIR "/lib/udev/rules.d" CACHE PATH "The system's udev rules folder")

  install(TARGETS ${_fw_programs} RUNTIME DESTINATION ${FW_STATION_DIR} COMPONENT station)
  install(FILES ${_fw_deploy}/fwupgrade.ini DESTINATION ${FW_SYSCONF_DIR} COMPONENT station)

  # Links, made in the build tree and installed as links (absolute: they
  # cross from /usr to /var and /etc).
  set(_fw_links ${CMAKE_BINARY_DIR}/install-links)
  file(MAKE_DIRECTORY ${_fw_links}/bin ${_fw_links}/station)
  set(_fw_bin_links "")
  foreach(program ${_fw_programs})
    file(CREATE_LINK ${FW_STATION_DIR}/${program} ${_fw_links}/bin/${program} SYMBOLIC)
    list(APPEND _fw_bin_links ${_fw_links}/bin/${program})
  endforeach()
  install(FILES ${_fw_bin_links} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT station)
  file(CREATE_LINK ${FW_SYSCONF_DIR}/fwupgrade.ini ${_fw_links}/station/fwupgrade.ini SYMBOLIC)
  install(FILES ${_fw_links}/station/fwupgrade.ini DESTINATION ${FW_STATION_DIR} COMPONENT station)

  install(FILES ${_fw_deploy}/debian/fwupgrade.rules DESTINATION ${FW_UDEV_RULES_DIR} RENAME 70-fwupgrade.rules
          COMPONENT station)
  install(FILES ${FW_MAN_PAGES_STATION} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT station)
  install(FILES ${FW_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          COMPONENT station)
  if(TARGET fwupgrade)
    install(FILES ${_fw_deploy}/fwupgrade.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT station)
    install(FILES ${_fw_deploy}/fwupgrade.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
            COMPONENT station)
    install(FILES ${_fw_deploy}/fwupgrade.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT station)
  endif()
  install(FILES ${_fw_deploy}/README-STATION.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT station)

  if(TARGET fwupgrade-emulate)
    install(TARGETS fwupgrade-emulate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT emulate)
    install(FILES ${FW_MAN_PAGES_EMULATE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT emulate)
  endif()
endif()
