# Reliability of the result log and of the window's file loads: hostile
# logs, odd log paths, a writer killed at random moments, and every kind of
# bad file an operator can choose. Long variants carry the label "soak" and
# skip themselves unless FW_SOAK=1 (./dev.sh soak).
if(TARGET fw_station)
  fw_add_test(NAME reliability_log_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/reliability_log_test.cpp
    LIBS fw_station
    LABELS unit reliability
    TIMEOUT 900)

  # The SIGKILL loop ten times longer.
  if(TARGET reliability_log_test)
    add_test(NAME reliability_log_kill_soak
             COMMAND reliability_log_test --gtest_filter=*Sigkill*)
    set_tests_properties(reliability_log_kill_soak PROPERTIES
      LABELS "soak;reliability" TIMEOUT 1800 ENVIRONMENT "FW_SOAK_VARIANT=1"
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endif()
endif()

# A program started with closed standard descriptors and the stop-signal watch.
fw_add_test(NAME reliability_signals_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reliability_signals_test.cpp
  LIBS fw_platform
  LABELS unit reliability
  TIMEOUT 60)

if(FW_BUILD_GUI AND NOT WIN32 AND TARGET fw_ui AND TARGET fw_emulator_model)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  fw_add_test(NAME reliability_window_files_test
    SOURCES ${CMAKE_SOURCE_DIR}/tests/gui/gui_main.cpp ${CMAKE_CURRENT_LIST_DIR}/reliability_window_files_test.cpp
    LIBS fw_ui fw_emulator_model Qt6::Test
    LABELS unit gui reliability threaded
    ENV QT_QPA_PLATFORM=offscreen
    TIMEOUT 180)
endif()
