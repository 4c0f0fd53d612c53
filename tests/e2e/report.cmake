# fwupgrade-report over generated journals: the figures against a reference
# computed by the test itself, rotated and .gz journals, a clock change,
# malformed lines, CSV, the JSON schema and the HTML page's safety.
if(NOT TARGET fwupgrade-report)
  return()
endif()
find_program(FW_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(FW_PYTHON3 NAMES python3)
if(NOT FW_PYTHON3)
  return()
endif()
add_test(NAME e2e_report
         COMMAND ${FW_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/report_e2e.py $<TARGET_FILE:fwupgrade-report>
                 ${PROJECT_SOURCE_DIR}/doc/schema)
set_tests_properties(e2e_report PROPERTIES LABELS "e2e;report" TIMEOUT 300)

# The page as headless Chromium draws it (skipped without chromium).
add_test(NAME e2e_report_screenshot
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/report_screenshot.sh $<TARGET_FILE:fwupgrade-report>
                 ${CMAKE_BINARY_DIR}/tests/report-screenshot)
set_tests_properties(e2e_report_screenshot PROPERTIES LABELS "e2e;report" TIMEOUT 120 SKIP_RETURN_CODE 77)
