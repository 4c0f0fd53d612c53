# Packages, from what the install rules lay out (cmake/FwInstall.cmake).
#
# Linux, system layout (the station preset): three Debian packages, one per
# install component:
#   fwupgrade-cli      the base of every station, no Qt: fwupgrade-cli,
#                      settings, udev rule, the locks' folder, the journal's
#                      rotation, manual page, completion, the guide; its
#                      maintainer scripts make the group and the data folder
#   fwupgrade          the window, its manual page and menu entry, on top of
#                      fwupgrade-cli of the same version
#   fwupgrade-emulate  the emulator for demos, training and tests
# Their library dependencies come from dpkg-shlibdeps; the maintainer
# scripts are deploy/debian/postinst.in and postrm.in, configured with the
# folders of the build.
#
# Windows (a cross build): the station folder as a zip (CPack ZIP); the
# installer is deploy/windows/fwupgrade.nsi, run by makensis on that folder
# (target fw_windows_installer).
#
# The packages' version names the firmware they write: the project's
# version, "+fw", the stored image's firmware version and the start of its
# SHA-256 (0.1.0+fw1.0.01.9a8d4aae), made during the build by the image
# tool from the image itself (package/version.txt) and read by cpack
# (package/cpack-version.cmake), by the changelogs and by the installer.
# A package of a build that stores the generated sample image (allowed only
# with FW_INSTALL_SAMPLE_IMAGE, see FwInstall) carries "~sample" in its
# version as well (0.1.0~sample+fw1.0.01.9a8d4aae) and says so in its
# description.

set(FW_PACKAGE_MAINTAINER "fwupgrade maintainers <fwupgrade-maintainers@example.org>"
    CACHE STRING "Maintainer named in the packages")

get_property(_fw_pkg_sample GLOBAL PROPERTY FW_STORED_IMAGE_IS_SAMPLE)
set(_fw_pkg_base ${PROJECT_VERSION})
set(_fw_pkg_sample_note "")
if(_fw_pkg_sample)
  set(_fw_pkg_base "${PROJECT_VERSION}~sample")
  set(_fw_pkg_sample_note
      "\n\nThis build stores the generated SAMPLE firmware image, not a real firmware:\nfor demonstrations and tests only, never for a production station.")
endif()

set(CPACK_PACKAGE_NAME fwupgrade)
set(CPACK_PACKAGE_VENDOR "fwupgrade")
set(CPACK_PACKAGE_CONTACT "${FW_PACKAGE_MAINTAINER}")
set(_fw_pkg_summary "Production-line firmware upgrade tool for HID touch controllers")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

set(_fw_pkg_gen ${CMAKE_BINARY_DIR}/package)

# The version, from the stored image (rebuilt when the image changes).
get_property(_fw_pkg_image GLOBAL PROPERTY FW_STORED_IMAGE_FILE)
get_property(_fw_pkg_tool GLOBAL PROPERTY FW_IMAGE_TOOL)
set(FW_PACKAGE_VERSION_FILE ${_fw_pkg_gen}/version.txt)
add_custom_command(
  OUTPUT ${FW_PACKAGE_VERSION_FILE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_fw_pkg_gen}
  COMMAND ${_fw_pkg_tool} package-version ${_fw_pkg_base} ${_fw_pkg_image} ${FW_PACKAGE_VERSION_FILE}
  DEPENDS fw_image_tool ${_fw_pkg_tool} ${_fw_pkg_image} fw_sample_image
  COMMENT "The packages' version, from the stored image"
  VERBATIM)
add_custom_target(fw_package_version ALL DEPENDS ${FW_PACKAGE_VERSION_FILE})
file(WRITE ${_fw_pkg_gen}/cpack-version.cmake
     "if(NOT EXISTS \"${FW_PACKAGE_VERSION_FILE}\")\n"
     "  message(FATAL_ERROR \"${FW_PACKAGE_VERSION_FILE} is missing: build the tree before packaging it\")\n"
     "endif()\n"
     "file(READ \"${FW_PACKAGE_VERSION_FILE}\" _fw_version)\n"
     "set(CPACK_PACKAGE_VERSION \"\${_fw_version}\")\n"
     "set(CPACK_DEBIAN_PACKAGE_VERSION \"\${_fw_version}\")\n"
     "# The window runs on the base of its own version; the base took over\n"
     "# the files an older all-in-one fwupgrade package held.\n"
     "if(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS AND NOT CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS MATCHES \"fwupgrade-cli\")\n"
     "  string(APPEND CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS \", fwupgrade-cli (= \${_fw_version})\")\n"
     "  set(CPACK_DEBIAN_CLI_PACKAGE_BREAKS \"fwupgrade (<< \${_fw_version})\")\n"
     "  set(CPACK_DEBIAN_CLI_PACKAGE_REPLACES \"fwupgrade (<< \${_fw_version})\")\n"
     "endif()\n"
     "if(CPACK_GENERATOR STREQUAL \"ZIP\")\n"
     "  set(CPACK_PACKAGE_FILE_NAME \"fwupgrade-\${_fw_version}-windows\")\n"
     "endif()\n")
set(CPACK_PROJECT_CONFIG_FILE ${_fw_pkg_gen}/cpack-version.cmake)

macro(fw_add_debian_packages)
  set(CPACK_GENERATOR DEB)
  # Each package's description below starts with its own summary line
  # (CPack would put a common summary before each).
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL cli emulate)
  if(TARGET fwupgrade)
    list(APPEND CPACK_COMPONENTS_ALL window)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # dpkg-shlibdeps names the libraries the programs link: libudev1,
  # libsystemd0 (the run records' copy in the systemd journal), libc6, ...
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  # Files every package carries: copyright and changelog, as Debian keeps
  # them (the changelog compressed, with no name or time stamp inside).
  # The changelog's date is the commit's, so the same sources make the
  # same package.
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%cD OUTPUT_VARIABLE _fw_pkg_date
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT _fw_pkg_date)
    string(TIMESTAMP _fw_pkg_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  endif()
  set(_fw_changelogs "")
  foreach(package fwupgrade-cli fwupgrade fwupgrade-emulate)
    set(_fw_doc ${_fw_pkg_gen}/doc/${package})
    file(MAKE_DIRECTORY ${_fw_doc})
    configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/copyright ${_fw_doc}/copyright COPYONLY)
    add_custom_command(
      OUTPUT ${_fw_doc}/changelog.gz
      COMMAND ${CMAKE_COMMAND} -DPACKAGE=${package} -DVERSION_FILE=${FW_PACKAGE_VERSION_FILE}
              -DMAINTAINER=${FW_PACKAGE_MAINTAINER} -DDATE=${_fw_pkg_date} -DOUT=${_fw_doc}/changelog
              -P ${PROJECT_SOURCE_DIR}/cmake/FwChangelog.cmake
      DEPENDS ${FW_PACKAGE_VERSION_FILE} ${PROJECT_SOURCE_DIR}/cmake/FwChangelog.cmake
      COMMENT "Changelog of ${package}"
      VERBATIM)
    list(APPEND _fw_changelogs ${_fw_doc}/changelog.gz)
  endforeach()
  add_custom_target(fw_changelogs ALL DEPENDS ${_fw_changelogs})
  install(FILES ${_fw_pkg_gen}/doc/fwupgrade-cli/copyright ${_fw_pkg_gen}/doc/fwupgrade-cli/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/fwupgrade-cli COMPONENT cli)
  if(TARGET fwupgrade)
    install(FILES ${_fw_pkg_gen}/doc/fwupgrade/copyright ${_fw_pkg_gen}/doc/fwupgrade/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT window)
  endif()
  install(FILES ${_fw_pkg_gen}/doc/fwupgrade-emulate/copyright ${_fw_pkg_gen}/doc/fwupgrade-emulate/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/fwupgrade-emulate COMPONENT emulate)

  # The base package. The settings and the journal's rotation under /etc
  # are its conffiles: dpkg keeps a station's edits on upgrade and asks
  # before replacing them.
  file(WRITE ${_fw_pkg_gen}/conffiles "${FW_SETTINGS_DIR}/fwupgrade.ini\n${FW_LOGROTATE_DIR}/fwupgrade\n")
  # The maintainer scripts know the folders the programs were built for.
  configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/postinst.in ${_fw_pkg_gen}/postinst @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/postrm.in ${_fw_pkg_gen}/postrm @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CPACK_DEBIAN_CLI_PACKAGE_NAME fwupgrade-cli)
  string(CONCAT CPACK_DEBIAN_CLI_DESCRIPTION
      "${_fw_pkg_summary} (command line)\n"
      "fwupgrade-cli writes the firmware of the USB touch controllers of a\n"
      "production line that present themselves as HID devices, with no window:\n"
      "for unattended and headless stations and scripts. Each run appends one\n"
      "result line to a log and one record to a journal in ${FW_DATA_DIR};\n"
      "members of the group fwupgrade may reach the controllers and write the\n"
      "results. The package fwupgrade adds the window for operators.${_fw_pkg_sample_note}")
  # adduser: the post-install makes the group. rsyslog forwards the journal
  # (an example ships), logrotate rotates it (its file ships).
  # fwupgrade-report links libpq for --db, so dpkg-shlibdeps makes libpq5
  # (the client library alone, some 200 KB) a dependency of this package; the
  # server and rsyslog-pgsql belong on the collector and are only suggested.
  set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "adduser")
  set(CPACK_DEBIAN_CLI_PACKAGE_RECOMMENDS "rsyslog, logrotate, bash-completion")
  set(CPACK_DEBIAN_CLI_PACKAGE_SUGGESTS "fwupgrade, fwupgrade-emulate, jq, rsyslog-pgsql, postgresql")
  set(CPACK_DEBIAN_CLI_PACKAGE_CONTROL_EXTRA
      ${_fw_pkg_gen}/conffiles ${_fw_pkg_gen}/postinst ${_fw_pkg_gen}/postrm)

  # The window's package: the program and its menu entry; everything it
  # writes and reads is the base's. Its dependency on the base of the same
  # version is added at packaging time (package/cpack-version.cmake). The
  # window's texts are laid out for Liberation Sans.
  set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME fwupgrade)
  string(CONCAT CPACK_DEBIAN_WINDOW_DESCRIPTION
      "${_fw_pkg_summary}\n"
      "fwupgrade writes the firmware of the USB touch controllers of a production\n"
      "line that present themselves as HID devices: this package is the window\n"
      "fwupgrade for operators, one upgrade attempt per run, and the fixture\n"
      "window fwupgrade-fixture, a row per slot, each board written as it is\n"
      "plugged in. They write the same result line and journal record as\n"
      "fwupgrade-cli, whose package they build on.${_fw_pkg_sample_note}")
  set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "fonts-liberation")
  set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS "rsyslog, logrotate")
  set(CPACK_DEBIAN_WINDOW_PACKAGE_SUGGESTS "fwupgrade-emulate")

  # The emulator: umockdev's preload library (package umockdev) is loaded by
  # name into the programs it runs, so shlibdeps cannot see it.
  set(CPACK_DEBIAN_EMULATE_PACKAGE_NAME fwupgrade-emulate)
  set(CPACK_DEBIAN_EMULATE_PACKAGE_SECTION devel)
  string(CONCAT CPACK_DEBIAN_EMULATE_DESCRIPTION
      "Emulated touch controllers for fwupgrade\n"
      "fwupgrade-emulate runs fwupgrade, fwupgrade-cli or any other program\n"
      "against emulated touch controllers on emulated hidraw nodes (umockdev)\n"
      "and reports what each controller received. For demonstrations, training\n"
      "and tests; no real controller is touched.")
  set(CPACK_DEBIAN_EMULATE_PACKAGE_DEPENDS "umockdev")
  set(CPACK_DEBIAN_EMULATE_PACKAGE_SUGGESTS "fwupgrade")

  include(CPack)
  cpack_add_component(cli DISPLAY_NAME "fwupgrade-cli")
  cpack_add_component(window DISPLAY_NAME "fwupgrade")
  cpack_add_component(emulate DISPLAY_NAME "fwupgrade-emulate")
endmacro()


if(WIN32)
  # The station folder, flat, as a zip: unpack anywhere the station's user
  # may write, since the programs write their logs beside themselves.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${_fw_pkg_summary}")
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

  find_program(FW_MAKENSIS makensis)
  if(FW_MAKENSIS)
    set(_fw_nsis_root ${_fw_pkg_gen}/nsis-root)
    add_custom_target(fw_windows_installer
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${_fw_nsis_root}
      COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${_fw_nsis_root} --component station --strip
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CPACK_PACKAGE_DIRECTORY}
      COMMAND ${FW_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DPACKAGE_VERSION_FILE=${FW_PACKAGE_VERSION_FILE}
              -DSTATION=${_fw_nsis_root} -DOUTDIR=${CPACK_PACKAGE_DIRECTORY}
              ${PROJECT_SOURCE_DIR}/deploy/windows/fwupgrade.nsi
      COMMENT "Building the Windows installer"
      VERBATIM)
    add_dependencies(fw_windows_installer fw_package_version)
  else()
    message(STATUS "makensis not found (Debian package nsis): no fw_windows_installer target")
  endif()
  include(CPack)
elseif(NOT FW_INSTALL_LAYOUT STREQUAL "system")
  # A folder-layout tree packages as a tarball of the station folder.
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${_fw_pkg_summary}")
  include(CPack)
else()
  fw_add_debian_packages()
endif()
