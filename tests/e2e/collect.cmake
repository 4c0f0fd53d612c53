# The run journal collected by rsyslog as deploy/ ships it: a station
# rsyslogd (imfile, mmjsonparse, omfwd over TCP) and a collector on
# loopback, four flashes with a logrotate between them (one refused at a
# planted link), a record near the size cap and a line that is not JSON. Skipped (77) only
# where rsyslogd is not installed; ./dev.sh installs rsyslog and logrotate.
if(WIN32 OR NOT TARGET fwupgrade-cli OR NOT TARGET fwupgrade-emulate)
  return()
endif()
find_program(FW_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(FW_PYTHON3 NAMES python3)
if(NOT FW_PYTHON3)
  return()
endif()
get_property(_fw_collect_image GLOBAL PROPERTY FW_STORED_IMAGE_FILE)
add_test(NAME e2e_journal_collection
         COMMAND ${FW_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/collect_e2e.py ${CMAKE_BINARY_DIR}/bin
                 ${PROJECT_SOURCE_DIR}/deploy ${_fw_collect_image})
set_tests_properties(e2e_journal_collection PROPERTIES LABELS "e2e" TIMEOUT 120 SKIP_RETURN_CODE 77)

# The line report at scale: a PostgreSQL server of the test's own (its own
# user, a mkdtemp folder, a unix socket only) with deploy/postgresql's
# table, a collector rsyslogd with deploy/rsyslog/fwupgrade-collector.conf
# (ompgsql) fed by a station rsyslogd with the shipped snippet; runs with a
# tag of quotes and backslashes; fwupgrade-report --db against the report
# over the station's journal, and the window pushed down to the server.
# Skipped (77) where the server, rsyslogd or ompgsql is not installed or
# the test is not root; ./dev.sh installs postgresql and rsyslog-pgsql.
if(TARGET fwupgrade-report)
  add_test(NAME e2e_journal_collection_pgsql
           COMMAND ${FW_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/collect_pgsql_e2e.py ${CMAKE_BINARY_DIR}/bin
                   ${PROJECT_SOURCE_DIR}/deploy ${_fw_collect_image})
  set_tests_properties(e2e_journal_collection_pgsql PROPERTIES LABELS "e2e;report" TIMEOUT 300
                       SKIP_RETURN_CODE 77)
endif()
