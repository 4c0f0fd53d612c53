# The Windows backends' pure decisions (error codes, lock names, registry
# roots, the pause), built on every system: Wine cannot stand in for them.
fw_add_test(NAME platform_windows_rules_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_windows_rules_test.cpp
          ${PROJECT_SOURCE_DIR}/platform/windows/win_rules.cpp
  LIBS fw_platform
  LABELS unit platform
  TIMEOUT 60)

# The resource script of the Win32 window, from the template table.
fw_add_test(NAME platform_windows_dialog_rc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_windows_dialog_rc_test.cpp
          ${PROJECT_SOURCE_DIR}/platform/windows/dialog_rc.cpp
          ${PROJECT_SOURCE_DIR}/ui/dialog_template.cpp
  LIBS fw_platform
  LABELS unit platform
  TIMEOUT 60)

if(WIN32)
  # The lock on the system's backend: named mutexes, which Wine has.
  fw_add_test(NAME platform_windows_hid_lock_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_windows_hid_lock_test.cpp
    LIBS fw_platform
    LABELS unit platform
    TIMEOUT 60)
endif()

if(WIN32)
  # The file backends on the system's own calls (share modes, ReplaceFileA).
  fw_add_test(NAME platform_windows_files_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_windows_files_test.cpp
    LIBS fw_platform
    LABELS unit platform
    TIMEOUT 60)
  # The other program that holds a lock file until it is killed, started by
  # the test from the folder the test lies in.
  add_executable(windows_lock_holder ${CMAKE_CURRENT_LIST_DIR}/windows_lock_holder.cpp)
  target_link_libraries(windows_lock_holder PRIVATE fw_platform)
  set_target_properties(windows_lock_holder PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(platform_windows_files_test windows_lock_holder)
endif()
