# fwupgrade-cli: command line, progress text, report schema, and the
# commands run over the in-process controller host.
if(TARGET fw_cli_core)
  fw_add_test(NAME cli_core_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_options_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/cli_progress_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/cli_report_test.cpp
    LIBS fw_cli_core
    LABELS unit cli
    TIMEOUT 60)
endif()

if(TARGET fw_cli_flow AND TARGET fw_emulator_model)
  fw_add_test(NAME cli_run_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_run_test.cpp
    LIBS fw_cli_flow fw_stored_image fw_emulator_model
    LABELS unit cli
    TIMEOUT 60)
  # --watch: boards that come and go on the in-process host.
  fw_add_test(NAME cli_watch_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_watch_test.cpp
    LIBS fw_cli_flow fw_stored_image fw_emulator_model
    LABELS unit cli threaded
    TIMEOUT 60)
  # Both write the journal beside the test programs (the folder their own
  # name gives the log), as flow_test and the front ends' table do.
  set_tests_properties(cli_run_test cli_watch_test PROPERTIES RESOURCE_LOCK tests_journal)
  if(WIN32)
    # The forged report line needs a line feed in a file name, which
    # Windows file systems refuse.
    set_property(TEST cli_run_test APPEND PROPERTY ENVIRONMENT
                 "GTEST_FILTER=-CliStationTest.APathCannotForgeALineOfTheReport")
  endif()
endif()
