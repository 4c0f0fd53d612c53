# The run's records in a real systemd-journald, started by the test in a
# private mount namespace, read back with journalctl; and runs without one.
# Skipped (77) only when not root; ./dev.sh installs systemd.
if(WIN32 OR NOT TARGET fwupgrade-cli OR NOT TARGET fwupgrade-emulate)
  return()
endif()
find_program(FW_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(FW_PYTHON3 NAMES python3)
if(NOT FW_PYTHON3)
  return()
endif()
add_test(NAME e2e_system_journal
         COMMAND ${FW_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/system_journal_e2e.py ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(e2e_system_journal PROPERTIES LABELS "e2e" TIMEOUT 180 SKIP_RETURN_CODE 77)
