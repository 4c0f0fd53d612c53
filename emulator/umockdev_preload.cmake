# The emulator's own build of umockdev's preload library, from Debian's
# source of the umockdev installed here (./dev.sh deps fetches it into
# build/umockdev-source/umockdev-VERSION). Debian 12's preload keeps the
# emulated descriptors a program holds open in a table of 50 and aborts the
# program on the 51st; this copy is the same source with a table of
# FW_UMOCKDEV_PRELOAD_TABLE, so a program may hold that many emulated
# controllers open. It is LGPL-2.1+ and stays a shared library of its own,
# loaded only into the programs fwupgrade-emulate starts.
#
# Sets FW_UMOCKDEV_OWN_PRELOAD_FILE (empty when the system's preload and its
# table of 50 are used: the source is missing, is not the installed
# version, or does not hold the table this patch expects) and the global
# properties FW_EMULATE_MAX_INTERFACES, the interfaces the emulator allows at
# once, and FW_EMULATE_PRELOAD, the preload as LD_PRELOAD names it (for the
# tests).
option(FW_UMOCKDEV_OWN_PRELOAD "build umockdev's preload with a larger descriptor table for the emulator" ON)
set(FW_UMOCKDEV_SOURCE_ROOT "${PROJECT_SOURCE_DIR}/build/umockdev-source"
    CACHE PATH "where ./dev.sh deps unpacks Debian's umockdev source")
set(FW_UMOCKDEV_PRELOAD_TABLE 128)
set(FW_UMOCKDEV_OWN_PRELOAD_FILE "")
set_property(GLOBAL PROPERTY FW_EMULATE_MAX_INTERFACES 50)
set_property(GLOBAL PROPERTY FW_EMULATE_PRELOAD "${FW_UMOCKDEV_PRELOAD}")

function(_fw_umockdev_own_preload)
  if(NOT FW_UMOCKDEV_OWN_PRELOAD)
    return()
  endif()
  # The preload speaks umockdev's socket protocol with the installed
  # libumockdev in the emulator: only the source of that very version fits.
  execute_process(COMMAND dpkg-query -W -f=\${Version} libumockdev0 OUTPUT_VARIABLE _version
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0 OR _version STREQUAL "")
    message(WARNING "umockdev's preload: libumockdev0's version is unknown; the emulator uses the "
                    "system's preload, so at most 50 interfaces at once")
    return()
  endif()
  set(_src "${FW_UMOCKDEV_SOURCE_ROOT}/umockdev-${_version}/src")
  if(NOT EXISTS "${_src}/libumockdev-preload.c")
    message(WARNING "umockdev's preload: no source of umockdev ${_version} in ${FW_UMOCKDEV_SOURCE_ROOT} "
                    "(./dev.sh deps fetches it); the emulator uses the system's preload, so at most "
                    "50 interfaces at once")
    return()
  endif()
  file(READ "${_src}/libumockdev-preload.c" _text)
  set(_from "#define FD_MAP_MAX 50\n")
  string(FIND "${_text}" "${_from}" _at)
  string(REPLACE "${_from}" "" _rest "${_text}")
  string(LENGTH "${_text}" _len)
  string(LENGTH "${_rest}" _restlen)
  string(LENGTH "${_from}" _fromlen)
  math(EXPR _removed "${_len} - ${_restlen}")
  if(_at LESS 0 OR NOT _removed EQUAL _fromlen)
    message(WARNING "umockdev's preload: ${_src}/libumockdev-preload.c does not define its table as "
                    "expected; the emulator uses the system's preload, so at most 50 interfaces at once")
    return()
  endif()
  set(_gen "${CMAKE_BINARY_DIR}/umockdev-preload")
  # The loader splits LD_PRELOAD at spaces and colons.
  if(_gen MATCHES "[ :]")
    message(WARNING "umockdev's preload: the build folder's path holds a space or colon, which "
                    "LD_PRELOAD cannot carry; the emulator uses the system's preload, so at most "
                    "50 interfaces at once")
    return()
  endif()
  string(REPLACE "${_from}" "#define FD_MAP_MAX ${FW_UMOCKDEV_PRELOAD_TABLE}\n" _text "${_text}")
  # Written only when it changed, so a configure run rebuilds nothing.
  file(WRITE "${_gen}/libumockdev-preload.c.new" "${_text}")
  configure_file("${_gen}/libumockdev-preload.c.new" "${_gen}/libumockdev-preload.c" COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_src}/libumockdev-preload.c")
  # What umockdev's meson build writes into config.h for this system.
  file(CONFIGURE OUTPUT "${_gen}/config.h"
       CONTENT "#define PACKAGE_NAME \"umockdev\"\n#define VERSION \"${_version}\"\n#define IOCTL_REQUEST_TYPE unsigned long\n")

  add_library(fw_umockdev_preload SHARED "${_gen}/libumockdev-preload.c" "${_src}/debug.c" "${_src}/utils.c"
                                         "${_src}/ioctl_tree.c")
  target_include_directories(fw_umockdev_preload PRIVATE "${_gen}" "${_src}")
  # Built as Debian builds it, never instrumented: it runs inside the
  # program before any sanitizer runtime could be ready for it.
  target_compile_options(fw_umockdev_preload PRIVATE -std=gnu11 -O2 -fvisibility=default -fno-sanitize=all -w)
  target_link_options(fw_umockdev_preload PRIVATE -fno-sanitize=all)
  target_link_libraries(fw_umockdev_preload PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
  set_target_properties(
    fw_umockdev_preload
    PROPERTIES OUTPUT_NAME umockdev-preload
               VERSION 0.0.0
               SOVERSION 0
               C_VISIBILITY_PRESET default
               LIBRARY_OUTPUT_DIRECTORY "${_gen}/lib")
  set(FW_UMOCKDEV_OWN_PRELOAD_FILE "${_gen}/lib/libumockdev-preload.so.0" PARENT_SCOPE)
  set_property(GLOBAL PROPERTY FW_EMULATE_MAX_INTERFACES ${FW_UMOCKDEV_PRELOAD_TABLE})
  set_property(GLOBAL PROPERTY FW_EMULATE_PRELOAD "${_gen}/lib/libumockdev-preload.so.0")
  message(STATUS "umockdev's preload: built from umockdev ${_version}'s source with a table of "
                 "${FW_UMOCKDEV_PRELOAD_TABLE} descriptors")
endfunction()
_fw_umockdev_own_preload()
