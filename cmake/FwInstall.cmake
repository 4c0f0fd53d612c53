# What `cmake --install` lays out, in one of two layouts (FW_INSTALL_LAYOUT).
#
# The programs find their settings and result log from their own path
# (/proc/self/exe, which names the file behind any link): beside themselves
# in the folder layout, in the folders the build names (FW_SETTINGS_DIR,
# FW_DATA_DIR) in the system layout.
#
# folder (default): one self-contained station folder at the prefix
# (default /opt/fwupgrade; `cmake --install <build> --prefix <dir>` puts it
# anywhere), the programs' logs beside them. The Windows zip and installer
# are this layout (the installer moves the data to %ProgramData%\fwupgrade,
# deploy/windows/fwupgrade.nsi).
#
#   <prefix>/fwupgrade, fwupgrade-fixture, fwupgrade-cli   the programs (.exe on Windows)
#   <prefix>/fwupgrade-report           the line report over the journals (Linux)
#   <prefix>/fwupgrade-emulate          the emulator (Linux)
#   <prefix>/fwupgrade.ini              sample settings (not replaced once there)
#   <prefix>/70-fwupgrade.rules         udev: access for the user at the seat
#   <prefix>/70-fwupgrade-group.rules   udev: access for group plugdev
#   <prefix>/README-STATION.md          installing, permissions, results
#   <prefix>/man/man1/*.1               manual pages
#   <prefix>/bash-completion/fwupgrade-cli
#
# system: the Debian package's layout, prefix /usr. What the programs run or
# read as configuration is root's and only root may change it; what the
# station's users write lies in the data folder alone, which the package's
# post-install makes (root:fwupgrade 3770, with the logs, the journal and
# the log locks in it, 0660), since a folder the users may write lets them
# rename and replace whatever lies in it.
#
#   /usr/lib/fwupgrade/fwupgrade, fwupgrade-fixture, fwupgrade-cli, fwupgrade-report   the programs
#   /usr/bin/fwupgrade, fwupgrade-cli, fwupgrade-report             links to the programs
#   /etc/fwupgrade/fwupgrade.ini                  the settings (a conffile; FW_SETTINGS_DIR)
#   /etc/logrotate.d/fwupgrade                    the journal's rotation (a conffile)
#   /var/lib/fwupgrade                            the data folder (FW_DATA_DIR; made by postinst)
#   /usr/lib/tmpfiles.d/fwupgrade.conf            /run/fwupgrade, the device locks' folder
#   /usr/bin/fwupgrade-emulate                    the emulator (its own package)
#   (the window, its link, page, menu entry and icon are the package
#   fwupgrade; everything else of the station is fwupgrade-cli)
#   /lib/udev/rules.d/70-fwupgrade.rules          seat user and group fwupgrade
#   /usr/share/man/man1, bash-completion, applications, icons, doc
#
# Components: in the folder layout "station" (the station's programs and
# files); in the system layout "cli" (fwupgrade-cli and every file of the
# station, no Qt) and "window" (the window, its menu entry and icon); and
# "emulate" (fwupgrade-emulate). Packages are built per component.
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
# The fixture window: on the same dialog framework as the window.
if(TARGET fwupgrade-fixture)
  list(APPEND _fw_programs fwupgrade-fixture)
endif()
# The line report reads the journals only; it ships with the station.
if(TARGET fwupgrade-report)
  list(APPEND _fw_programs fwupgrade-report)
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
    if(TARGET fwupgrade-report)
      install(FILES ${FW_MAN_PAGE_REPORT} DESTINATION man/man1 COMPONENT station)
    endif()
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
  set(FW_PROGRAM_DIR "lib/fwupgrade" CACHE STRING "Folder of the programs in the system layout, under the prefix")
  set(FW_UDEV_RULES_DIR "/lib/udev/rules.d" CACHE PATH "The system's udev rules folder")
  set(FW_TMPFILES_DIR "lib/tmpfiles.d" CACHE STRING "The system's tmpfiles.d folder, under the prefix")
  set(FW_RUN_DIR "/run/fwupgrade" CACHE PATH "The device locks' folder, made at boot by the tmpfiles.d entry")
  set(FW_LOGROTATE_DIR "/etc/logrotate.d" CACHE PATH "The system's logrotate.d folder")

  # Two components, packaged apart: "cli", the base of every station
  # (fwupgrade-cli, the settings, the udev rule, the locks' folder, the
  # journal's rotation and the guide), which needs no Qt, and "window", the
  # window with its menu entry, on top of it.
  install(TARGETS fwupgrade-cli RUNTIME DESTINATION ${FW_PROGRAM_DIR} COMPONENT cli)
  if(TARGET fwupgrade-report)
    install(TARGETS fwupgrade-report RUNTIME DESTINATION ${FW_PROGRAM_DIR} COMPONENT cli)
  endif()
  if(TARGET fwupgrade)
    install(TARGETS fwupgrade RUNTIME DESTINATION ${FW_PROGRAM_DIR} COMPONENT window)
  endif()
  if(TARGET fwupgrade-fixture)
    install(TARGETS fwupgrade-fixture RUNTIME DESTINATION ${FW_PROGRAM_DIR} COMPONENT window)
  endif()
  install(FILES ${_fw_deploy}/fwupgrade.ini DESTINATION ${FW_SETTINGS_DIR} COMPONENT cli)

  # Links on PATH, relative (both lie under the prefix), made in the build
  # tree and installed as links.
  set(_fw_links ${CMAKE_BINARY_DIR}/install-links)
  file(MAKE_DIRECTORY ${_fw_links}/bin)
  file(RELATIVE_PATH _fw_bin_to_programs ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
       ${CMAKE_INSTALL_PREFIX}/${FW_PROGRAM_DIR})
  foreach(program ${_fw_programs})
    file(CREATE_LINK ${_fw_bin_to_programs}/${program} ${_fw_links}/bin/${program} SYMBOLIC)
  endforeach()
  install(FILES ${_fw_links}/bin/fwupgrade-cli DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
  if(TARGET fwupgrade-report)
    install(FILES ${_fw_links}/bin/fwupgrade-report DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
  endif()
  if(TARGET fwupgrade)
    install(FILES ${_fw_links}/bin/fwupgrade DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT window)
  endif()
  if(TARGET fwupgrade-fixture)
    install(FILES ${_fw_links}/bin/fwupgrade-fixture DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT window)
    install(FILES ${FW_MAN_PAGE_FIXTURE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT window)
    install(FILES ${_fw_deploy}/fwupgrade-fixture.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
            COMPONENT window)
  endif()

  # The device locks' folder, private to the group (a world-writable
  # /run/lock lets anyone plant or hold a lock file under a predictable
  # name); sticky, so no member can remove a lock file another holds.
  file(WRITE ${CMAKE_BINARY_DIR}/package/tmpfiles.conf
       "# fwupgrade: the folder of the device locks, for the group fwupgrade only.\n"
       "d ${FW_RUN_DIR} 3770 root fwupgrade -\n")
  install(FILES ${CMAKE_BINARY_DIR}/package/tmpfiles.conf DESTINATION ${FW_TMPFILES_DIR} RENAME fwupgrade.conf
          COMPONENT cli)

  install(FILES ${_fw_deploy}/debian/fwupgrade.rules DESTINATION ${FW_UDEV_RULES_DIR} RENAME 70-fwupgrade.rules
          COMPONENT cli)
  install(FILES ${FW_MAN_PAGE_CLI} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
  if(TARGET fwupgrade-report)
    install(FILES ${FW_MAN_PAGE_REPORT} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
    install(FILES ${PROJECT_SOURCE_DIR}/doc/schema/report.schema.json DESTINATION ${CMAKE_INSTALL_DOCDIR}/schema
            COMPONENT cli)
  endif()
  install(FILES ${FW_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          COMPONENT cli)
  if(TARGET fwupgrade)
    install(FILES ${FW_MAN_PAGE_WINDOW} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT window)
    install(FILES ${_fw_deploy}/fwupgrade.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT window)
    install(FILES ${_fw_deploy}/fwupgrade.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
            COMPONENT window)
    install(FILES ${_fw_deploy}/fwupgrade.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT window)
  endif()
  install(FILES ${_fw_deploy}/README-STATION.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT cli)

  # The journal grows by one record a run: rotated by renaming (a conffile,
  # listed beside the settings). The rsyslog snippet names a collector that
  # each line sets, so it ships as an example and forwards nothing until a
  # station installs it.
  file(READ ${_fw_deploy}/logrotate/fwupgrade _fw_logrotate)
  string(REPLACE "/var/lib/fwupgrade/" "${FW_DATA_DIR}/" _fw_logrotate "${_fw_logrotate}")
  file(WRITE ${CMAKE_BINARY_DIR}/package/logrotate ${_fw_logrotate})
  install(FILES ${CMAKE_BINARY_DIR}/package/logrotate DESTINATION ${FW_LOGROTATE_DIR} RENAME fwupgrade
          COMPONENT cli)
  install(FILES ${_fw_deploy}/rsyslog/fwupgrade.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
          RENAME rsyslog-fwupgrade.conf COMPONENT cli)
  # The line collector's side: rsyslog into PostgreSQL and the table it
  # writes, which fwupgrade-report --db reads.
  install(FILES ${_fw_deploy}/rsyslog/fwupgrade-collector.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
          RENAME rsyslog-fwupgrade-collector.conf COMPONENT cli)
  install(FILES ${_fw_deploy}/postgresql/fwupgrade.sql DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
          RENAME postgresql-fwupgrade.sql COMPONENT cli)

  if(TARGET fwupgrade-emulate)
    install(TARGETS fwupgrade-emulate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT emulate)
    install(FILES ${FW_MAN_PAGES_EMULATE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT emulate)
  endif()
endif()
