# Golden recordings (tests/data/recordings): each replayed strictly against
# today's programs; a recording made against the emulator replays to the
# same result; a program that sends one different byte is caught.
# `./dev.sh goldens` records them again after a deliberate change.
if(NOT TARGET fwupgrade-cli OR NOT TARGET fwupgrade-emulate)
  return()
endif()
find_program(FW_PYTHON3 NAMES python3)

add_executable(fw-wire-double ${CMAKE_CURRENT_LIST_DIR}/wire_double.cpp)
target_link_libraries(fw-wire-double PRIVATE fw_cli_flow fw_stored_image)
set_target_properties(fw-wire-double PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

set(_fw_goldens ${FW_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/goldens.py)
set(_fw_goldens_dirs --bin ${CMAKE_BINARY_DIR}/bin --tests ${CMAKE_BINARY_DIR}/tests
                     --data ${PROJECT_SOURCE_DIR}/tests/data/recordings)
add_test(NAME e2e_goldens_replay COMMAND ${_fw_goldens} check ${_fw_goldens_dirs} --no-window)
add_test(NAME e2e_goldens_roundtrip COMMAND ${_fw_goldens} roundtrip ${_fw_goldens_dirs} cli-7c60 unplug busy all-two)
add_test(NAME e2e_goldens_flip COMMAND ${_fw_goldens} flip ${_fw_goldens_dirs})
set_tests_properties(e2e_goldens_replay e2e_goldens_roundtrip e2e_goldens_flip PROPERTIES LABELS "e2e;replay" TIMEOUT 240)

# The window's golden, in Xvfb with real input events.
if(FW_BUILD_GUI)
  add_test(NAME e2e_goldens_window_replay
           COMMAND ${_fw_goldens} check ${_fw_goldens_dirs} --image ${FW_SAMPLE_IMAGE_FILE} window-7c60)
  set_tests_properties(e2e_goldens_window_replay PROPERTIES LABELS "e2e;gui-x11;replay" TIMEOUT 240)
endif()

# Replays paired by identity (tests/e2e/replay_e2e.py): recorded at hub
# ports and replayed with --port and [Slots], two different controllers,
# the reverse order, a swapped identity told as a pairing fault.
add_test(NAME e2e_replay_identity COMMAND ${FW_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/replay_e2e.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(e2e_replay_identity PROPERTIES LABELS "e2e;replay" TIMEOUT 240)
