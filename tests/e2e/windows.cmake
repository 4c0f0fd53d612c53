# The Windows programs end to end under Wine: each case runs every Wine
# process inside the Linux build's fwupgrade-emulate (windows_e2e.py), with a
# Wine prefix of its own.
if(NOT WIN32)
  return()
endif()
set(FW_LINUX_EMULATE "${PROJECT_SOURCE_DIR}/build/debug/bin/fwupgrade-emulate" CACHE FILEPATH
    "fwupgrade-emulate of a Linux build: the Windows end-to-end tests run the programs inside it")
find_program(FW_PYTHON3 NAMES python3 REQUIRED)
get_property(_fw_win_image GLOBAL PROPERTY FW_STORED_IMAGE_FILE)
set(_fw_win_e2e ${FW_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/windows_e2e.py)

add_executable(windows_probe_check ${CMAKE_CURRENT_LIST_DIR}/windows_probe_check.cpp)
target_link_libraries(windows_probe_check PRIVATE fw_device)
set_target_properties(windows_probe_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_executable(windows_lock_squatter ${CMAKE_CURRENT_LIST_DIR}/windows_lock_squatter.cpp)
target_link_libraries(windows_lock_squatter PRIVATE fw_platform)
set_target_properties(windows_lock_squatter PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

function(_fw_win_e2e_test name timeout labels)
  add_test(NAME ${name} COMMAND ${ARGN})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout} SKIP_RETURN_CODE 77
                       RUN_SERIAL TRUE)
endfunction()

_fw_win_e2e_test(windows_cli_e2e 400 "e2e;windows" ${_fw_win_e2e} cli ${CMAKE_BINARY_DIR}/bin ${FW_LINUX_EMULATE}
                 ${_fw_win_image})
_fw_win_e2e_test(windows_probe_e2e 200 "e2e;windows" ${_fw_win_e2e} probe ${CMAKE_BINARY_DIR}/bin
                 ${FW_LINUX_EMULATE})
_fw_win_e2e_test(windows_wire_e2e 300 "e2e;windows;replay" ${_fw_win_e2e} wire ${CMAKE_BINARY_DIR}/bin
                 ${FW_LINUX_EMULATE} ${PROJECT_SOURCE_DIR}/tests/data/recordings)
_fw_win_e2e_test(windows_shared_log_e2e 400 "e2e;windows;reliability" ${_fw_win_e2e} shared ${CMAKE_BINARY_DIR}/bin)
if(TARGET fwupgrade)
  _fw_win_e2e_test(windows_window_e2e 400 "e2e;windows;gui-x11" ${_fw_win_e2e} window ${CMAKE_BINARY_DIR}/bin
                   ${FW_LINUX_EMULATE} ${_fw_win_image})
endif()
if(TARGET fwupgrade-fixture)
  _fw_win_e2e_test(windows_fixture_e2e 400 "e2e;windows;gui-x11" ${FW_PYTHON3}
                   ${CMAKE_CURRENT_LIST_DIR}/windows_fixture_e2e.py ${CMAKE_BINARY_DIR}/bin ${FW_LINUX_EMULATE})
endif()
