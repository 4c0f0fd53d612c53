# Packages, from what the install rules lay out (cmake/FwInstall.cmake).
#
# Linux, system layout (the station preset): two Debian packages, one per
# install component:
#   fwupgrade          the station: window, fwupgrade-cli, settings, udev
#                      rule, manual pages, completion, desktop entry
#   fwupgrade-emulate  the emulator for demos, training and tests
# Their library dependencies come from dpkg-shlibdeps; the maintainer
# scripts are deploy/debian/postinst and postrm.
#
# Windows (a cross build): the station folder as a zip (CPack ZIP); the
# installer is deploy/windows/fwupgrade.nsi, run by makensis on that folder
# (target fw_windows_installer).
#
# A package of a build that stores the generated sample image (allowed only
# with FW_INSTALL_SAMPLE_IMAGE, see FwInstall) carries "~sample" in its
# version and says so in its description.

set(FW_PACKAGE_MAINTAINER "fwupgrade maintainers <fwupgrade-maintainers@example.org>"
    CACHE STRING "Maintainer named in the packages")

get_property(_fw_pkg_sample GLOBAL PROPERTY FW_STORED_IMAGE_IS_SAMPLE)
set(_fw_pkg_version ${PROJECT_VERSION})
set(_fw_pkg_sample_note "")
if(_fw_pkg_sample)
  set(_fw_pkg_version "${PROJECT_VERSION}~sample")
  set(_fw_pkg_sample_note
      "\n\nThis build stores the generated SAMPLE firmware image, not a real firmware:\nfor demonstrations and tests only, never for a production station.")
endif()

set(CPACK_PACKAGE_NAME fwupgrade)
set(CPACK_PACKAGE_VENDOR "fwupgrade")
set(CPACK_PACKAGE_CONTACT "${FW_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${_fw_pkg_version})
set(_fw_pkg_summary "Production-line firmware upgrade tool for HID touch controllers")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

set(_fw_pkg_gen ${CMAKE_BINARY_DIR}/package)

macro(fw_add_debian_packages)
  set(CPACK_GENERATOR DEB)
  # Each package's description below starts with its own summary line
  # (CPack would put a common summary before each).
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL station emulate)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_VERSION ${_fw_pkg_version})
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
  find_program(FW_GZIP gzip REQUIRED)
  foreach(package fwupgrade fwupgrade-emulate)
    set(_fw_doc ${_fw_pkg_gen}/doc/${package})
    file(MAKE_DIRECTORY ${_fw_doc})
    configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/copyright ${_fw_doc}/copyright COPYONLY)
    file(WRITE ${_fw_doc}/changelog
         "${package} (${_fw_pkg_version}) stable; urgency=medium\n\n"
         "  * Release ${_fw_pkg_version}.\n\n"
         " -- ${FW_PACKAGE_MAINTAINER}  ${_fw_pkg_date}\n")
    execute_process(COMMAND ${FW_GZIP} -9nf ${_fw_doc}/changelog RESULT_VARIABLE _fw_rc)
    if(NOT _fw_rc EQUAL 0)
      message(FATAL_ERROR "gzip of ${_fw_doc}/changelog failed")
    endif()
  endforeach()
  install(FILES ${_fw_pkg_gen}/doc/fwupgrade/copyright ${_fw_pkg_gen}/doc/fwupgrade/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT station)
  install(FILES ${_fw_pkg_gen}/doc/fwupgrade-emulate/copyright ${_fw_pkg_gen}/doc/fwupgrade-emulate/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/fwupgrade-emulate COMPONENT emulate)

  # The station package. The settings under /etc are its conffile: dpkg
  # keeps a station's edits on upgrade and asks before replacing them.
  file(WRITE ${_fw_pkg_gen}/conffiles "${FW_SYSCONF_DIR}/fwupgrade.ini\n")
  set(CPACK_DEBIAN_STATION_PACKAGE_NAME fwupgrade)
  string(CONCAT CPACK_DEBIAN_STATION_DESCRIPTION
      "${_fw_pkg_summary}\n"
      "fwupgrade writes the firmware of the USB touch controllers of a production\n"
      "line that present themselves as HID devices: the window fwupgrade for\n"
      "operators and fwupgrade-cli for unattended stations and scripts. Each run\n"
      "appends one result line to a log in /var/lib/fwupgrade; members of the\n"
      "group fwupgrade may reach the controllers and write the logs.${_fw_pkg_sample_note}")
  # adduser: the post-install makes the group. The window's texts are laid
  # out for Liberation Sans.
  set(CPACK_DEBIAN_STATION_PACKAGE_DEPENDS "adduser")
  if(TARGET fwupgrade)
    string(APPEND CPACK_DEBIAN_STATION_PACKAGE_DEPENDS ", fonts-liberation")
  endif()
  set(CPACK_DEBIAN_STATION_PACKAGE_RECOMMENDS "bash-completion")
  set(CPACK_DEBIAN_STATION_PACKAGE_SUGGESTS "fwupgrade-emulate")
  set(CPACK_DEBIAN_STATION_PACKAGE_CONTROL_EXTRA
      ${_fw_pkg_gen}/conffiles ${PROJECT_SOURCE_DIR}/deploy/debian/postinst ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)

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
  cpack_add_component(station DISPLAY_NAME "fwupgrade station")
  cpack_add_component(emulate DISPLAY_NAME "fwupgrade-emulate")
endmacro()


if(WIN32)
  # The station folder, flat, as a zip: unpack anywhere the station's user
  # may write, since the programs write their logs beside themselves.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${_fw_pkg_summary}")
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGE_FILE_NAME "fwupgrade-${_fw_pkg_version}-windows")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

  find_program(FW_MAKENSIS makensis)
  if(FW_MAKENSIS)
    set(_fw_nsis_root ${_fw_pkg_gen}/nsis-root)
    add_custom_target(fw_windows_installer
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${_fw_nsis_root}
      COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${_fw_nsis_root} --component station --strip
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CPACK_PACKAGE_DIRECTORY}
      COMMAND ${FW_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DPACKAGE_VERSION=${_fw_pkg_version}
              -DSTATION=${_fw_nsis_root}
              -DOUTFILE=${CPACK_PACKAGE_DIRECTORY}/fwupgrade-${_fw_pkg_version}-setup.exe
              ${PROJECT_SOURCE_DIR}/deploy/windows/fwupgrade.nsi
      COMMENT "Building the Windows installer"
      VERBATIM)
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
