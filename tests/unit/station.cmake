# The station's files: the paths, the settings file, the result log and the
# run journal.
if(TARGET fw_station)
  # Prints the paths derived where a copy of it lies.
  add_executable(station_exepath_probe ${CMAKE_CURRENT_LIST_DIR}/station_exepath_probe.cpp)
  target_link_libraries(station_exepath_probe PRIVATE fw_station)
  set_target_properties(station_exepath_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

  fw_add_test(NAME station_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/station_paths_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/station_settings_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/station_result_log_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/station_journal_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/station_json_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/station_system_journal_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/station_record_batch_test.cpp
    LIBS fw_station fw_firmware
    LABELS unit
    TIMEOUT 120)
  target_compile_definitions(station_test PRIVATE FW_EXEPATH_PROBE="$<TARGET_FILE:station_exepath_probe>")
  add_dependencies(station_test station_exepath_probe)
endif()

if(WIN32 AND TARGET station_test)
  # The executable-path cases start copies of a probe through a POSIX shell:
  # Linux behaviour. ExecutablePath itself is exercised by every program run.
  set_property(TEST station_test APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-ExecutablePathTest.*")
endif()
