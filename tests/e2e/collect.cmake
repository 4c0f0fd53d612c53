# The run journal collected by rsyslog as deploy/ ships it: a station
# rsyslogd (imfile, mmjsonparse, omfwd over TCP) and a collector on
# loopback, three flashes with a logrotate between them. Skipped (77) only
# where rsyslogd is not installed; ./dev.sh installs rsyslog and logrotate.
if(WIN32 OR NOT TARGET fwupgrade-cli OR NOT TARGET fwupgrade-emulate)
  return()
endif()
find_program(FW_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(FW_PYTHON3 NAMES python3)
if(NOT FW_PYTHON3)
  return()
endif()
add_test(NAME e2e_journal_collection
         COMMAND ${FW_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/collect_e2e.py ${CMAKE_BINARY_DIR}/bin
                 ${PROJECT_SOURCE_DIR}/deploy)
set_tests_properties(e2e_journal_collection PROPERTIES LABELS "e2e" TIMEOUT 120 SKIP_RETURN_CODE 77)
