# Reliability end to end: the fault matrix for fwupgrade-cli and for the
# window (Xvfb, resource mode), bad image files, a hostile result log and a
# shared station's many writers, through fwupgrade-emulate where a
# controller is needed. One driver with case tables:
# reliability_e2e.py. The *_soak entries add the long rows and repeats and
# skip themselves (exit 77) unless FW_SOAK=1 (./dev.sh soak).
if(NOT TARGET fwupgrade-cli OR NOT TARGET fwupgrade-emulate)
  return()
endif()
find_program(FW_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(FW_PYTHON3 NAMES python3)
if(NOT FW_PYTHON3)
  return()
endif()
get_property(_fw_rel_image GLOBAL PROPERTY FW_STORED_IMAGE_FILE)
set(_fw_rel ${FW_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/reliability_e2e.py)
set(_fw_rel_bin ${CMAKE_BINARY_DIR}/bin)

function(_fw_rel_test name timeout labels)
  add_test(NAME ${name} COMMAND ${ARGN})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout} SKIP_RETURN_CODE 77)
endfunction()

_fw_rel_test(reliability_cli_matrix 240 "e2e;reliability"
             ${_fw_rel} matrix --tool cli ${_fw_rel_bin} ${_fw_rel_image})
_fw_rel_test(reliability_cli_files 180 "e2e;reliability"
             ${_fw_rel} files ${_fw_rel_bin} ${_fw_rel_image})
_fw_rel_test(reliability_cli_log 180 "e2e;reliability"
             ${_fw_rel} log ${_fw_rel_bin} ${_fw_rel_image})
# A shared station: 60 programs at once for each thing another user may put
# at the log lock's name or hold.
_fw_rel_test(reliability_cli_shared 180 "e2e;reliability"
             ${_fw_rel} shared ${_fw_rel_bin} ${_fw_rel_image})
_fw_rel_test(reliability_cli_matrix_soak 3600 "soak;reliability"
             ${_fw_rel} matrix --soak --tool cli ${_fw_rel_bin} ${_fw_rel_image})
if(FW_BUILD_GUI AND TARGET fwupgrade)
  _fw_rel_test(reliability_window_matrix 240 "e2e;reliability;gui-x11"
               ${_fw_rel} matrix --tool window ${_fw_rel_bin} ${_fw_rel_image})
  _fw_rel_test(reliability_window_matrix_soak 3600 "soak;reliability;gui-x11"
               ${_fw_rel} matrix --soak --tool window ${_fw_rel_bin} ${_fw_rel_image})
endif()
