# The manual pages (rendered by man -l, checked against each program's
# --help) and the bash completion of fwupgrade-cli.
add_test(NAME man_pages_test
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/man_pages_test.sh ${FW_MAN_SOURCE_DIR} ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(man_pages_test PROPERTIES LABELS "unit;docs" TIMEOUT 60)

add_test(NAME completion_test
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/completion_test.sh ${FW_BASH_COMPLETION} $<TARGET_FILE:fwupgrade-cli>)
set_tests_properties(completion_test PROPERTIES LABELS "unit;docs" TIMEOUT 60)
