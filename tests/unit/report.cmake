# fwupgrade-report's parts: command-line times, the slot test, the escapes
# of each form and the store's joining of records.
if(TARGET fw_report)
  fw_add_test(NAME report_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_test.cpp
    LIBS fw_report
    LABELS unit report
    TIMEOUT 60)
endif()
