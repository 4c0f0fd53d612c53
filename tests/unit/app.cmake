# The settings file, the result log and the file paths, and the
# private-profile reader and writer beneath them.
fw_add_test(NAME platform_profile_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_profile_read_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/platform_profile_write_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/platform_profile_replace_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/platform_profile_link_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/platform_file_lock_test.cpp
  LIBS fw_platform
  LABELS unit
  TIMEOUT 120)

if(TARGET fw_app)
  # Prints the paths derived where a copy of it lies.
  add_executable(app_exepath_probe ${CMAKE_CURRENT_LIST_DIR}/app_exepath_probe.cpp)
  target_link_libraries(app_exepath_probe PRIVATE fw_app)
  set_target_properties(app_exepath_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

  fw_add_test(NAME app_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_paths_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/app_settings_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/app_test_log_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/app_journal_test.cpp
    LIBS fw_app fw_firmware
    LABELS unit
    TIMEOUT 120)
  target_compile_definitions(app_test PRIVATE FW_EXEPATH_PROBE="$<TARGET_FILE:app_exepath_probe>")
  add_dependencies(app_test app_exepath_probe)
endif()

if(WIN32 AND TARGET app_test)
  # The executable-path cases start copies of a probe through a POSIX shell:
  # Linux behaviour. ExecutablePath itself is exercised by every program run.
  set_property(TEST app_test APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-ExecutablePathTest.*")
endif()
