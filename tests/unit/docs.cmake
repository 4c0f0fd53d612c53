# The manual pages (rendered by man -l, checked against each program's
# --help) and the bash completion of fwupgrade-cli.
if(WIN32)
  # The pages are installed on Linux only, and the emulator they describe
  # is a Linux program.
  message(STATUS "man_pages_test: tests Linux behaviour, not built for Windows")
else()
  add_test(NAME man_pages_test
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/man_pages_test.sh ${FW_MAN_SOURCE_DIR} ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(man_pages_test PROPERTIES LABELS "unit;docs" TIMEOUT 60)
endif()

add_test(NAME completion_test
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/completion_test.sh ${FW_BASH_COMPLETION} $<TARGET_FILE:fwupgrade-cli>)
set_tests_properties(completion_test PROPERTIES LABELS "unit;docs" TIMEOUT 60)

# The station guide quotes fwupgrade-cli --help word for word.
if(NOT WIN32)
  add_test(NAME station_guide_test
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/station_guide_test.sh ${PROJECT_SOURCE_DIR}/deploy/README-STATION.md
                   $<TARGET_FILE:fwupgrade-cli>)
  set_tests_properties(station_guide_test PROPERTIES LABELS "unit;docs" TIMEOUT 60)
endif()

# The shipped rotation of the result logs waits for their writers' lock.
if(NOT WIN32)
  add_test(NAME deploy_logrotate_test
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/deploy_logrotate_test.sh ${PROJECT_SOURCE_DIR}/deploy/logrotate/fwupgrade)
  set_tests_properties(deploy_logrotate_test PROPERTIES LABELS "unit;docs" TIMEOUT 60 SKIP_RETURN_CODE 77)
endif()

# The JSON contract: the schemas under doc/schema are valid and their error
# codes are exactly those --help, the README and the manual page list.
if(NOT WIN32)
  find_program(FW_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(FW_PYTHON3 NAMES python3)
  add_test(NAME json_contract_test
           COMMAND ${FW_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/json_contract_test.py ${PROJECT_SOURCE_DIR}/doc/schema
                   $<TARGET_FILE:fwupgrade-cli> ${PROJECT_SOURCE_DIR}/README.md ${FW_MAN_SOURCE_DIR}/fwupgrade-cli.1)
  set_tests_properties(json_contract_test PROPERTIES LABELS "unit;docs" TIMEOUT 60)
endif()
