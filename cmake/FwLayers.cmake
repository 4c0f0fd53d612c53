# The layer check: run as `cmake -DFW_SOURCE_DIR=<tree> -P FwLayers.cmake`
# (ctest: layers_test). Includes point one way,
#   platform -> models -> firmware, device -> station -> flow -> cli, ui, fixture
# so each folder may include only the folders below it (and itself); and no
# folder but a platform backend (platform/linux, platform/qt,
# platform/windows) and the emulator (a Linux program on umockdev) includes
# a system or toolkit header; and no front end (cli/, ui/, fixture/) includes the
# run's inner headers, flow/attempt.h and flow/steps.h. Every include
# against that is listed, and the check fails.
cmake_minimum_required(VERSION 3.25)
if(NOT FW_SOURCE_DIR)
  message(FATAL_ERROR "FwLayers.cmake: pass -DFW_SOURCE_DIR=<source tree>")
endif()

# What each folder may include, besides itself.
set(_below_platform "")
set(_below_models platform)
set(_below_firmware platform models)
set(_below_device platform models)
set(_below_station platform)
set(_below_flow platform models firmware device station)
set(_below_cli platform models firmware device station flow)
set(_below_ui platform models firmware device station flow)
set(_below_fixture platform models firmware device station flow)
set(_below_emulator platform)
# The line report reads journal records only: never a controller.
set(_below_report platform station)
set(_layers platform models firmware device station flow cli ui fixture emulator report)

# The front ends watch the run (flow/run.h, flow/all.h, flow/watch.h): the
# attempt and its steps are the run's own, so a front end that included
# them could sequence the steps itself again (the fixture window included).
set(_front_ends cli ui fixture)
set(_run_inner flow/attempt.h flow/steps.h)

# System and toolkit headers: for the backends only.
set(_system_header "^(windows|winbase|winuser|setupapi|hidsdi|hidpi|hidclass|commdlg|commctrl|shlobj|dbt)\\.h$|^Q[A-Za-z]*$|^Qt[A-Za-z]*/|^(sys|linux|asm)/|^(unistd|fcntl|dirent|pwd|grp|dlfcn|pthread|termios|poll|libudev|glib|umockdev)\\.h$|^(glib|umockdev)")

set(_violations "")
foreach(layer ${_layers})
  file(GLOB_RECURSE _files ${FW_SOURCE_DIR}/${layer}/*.h ${FW_SOURCE_DIR}/${layer}/*.cpp)
  foreach(file ${_files})
    file(RELATIVE_PATH _rel ${FW_SOURCE_DIR} ${file})
    # A backend may include its system; the emulator its Linux libraries.
    set(_backend FALSE)
    if(_rel MATCHES "^platform/(linux|qt|windows)/" OR layer STREQUAL "emulator")
      set(_backend TRUE)
    endif()
    file(STRINGS ${file} _includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line ${_includes})
      if(line MATCHES "#[ \t]*include[ \t]*\"([a-z_]+)/")
        set(_to ${CMAKE_MATCH_1})
        if(NOT _to STREQUAL layer AND NOT _to IN_LIST _below_${layer})
          list(JOIN _below_${layer} "/, " _allowed)
          list(APPEND _violations "${_rel}: ${line} (${layer}/ may include ${layer}/ and ${_allowed}/ only)")
        elseif(layer IN_LIST _front_ends AND line MATCHES "#[ \t]*include[ \t]*\"([a-z_]+/[a-z_]+\\.h)\"")
          if(CMAKE_MATCH_1 IN_LIST _run_inner)
            list(APPEND _violations
                 "${_rel}: ${line} (a front end watches the run: flow/run.h, flow/all.h, flow/watch.h, not ${CMAKE_MATCH_1})")
          endif()
        endif()
      elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>" AND NOT _backend)
        if(CMAKE_MATCH_1 MATCHES "${_system_header}")
          list(APPEND _violations "${_rel}: ${line} (a system or toolkit header outside platform's backends)")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(_violations)
  list(LENGTH _violations _count)
  list(JOIN _violations "\n  " _text)
  message(FATAL_ERROR "${_count} include(s) against the layer order "
                      "platform -> models -> firmware, device -> station -> flow -> cli, ui, fixture:\n  ${_text}")
endif()
message(STATUS "Layers: every include points down the layer order")
