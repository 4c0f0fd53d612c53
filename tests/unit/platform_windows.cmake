# The Windows backends' pure decisions (error codes, lock names, registry
# roots, the pause), built on every system: Wine cannot stand in for them.
fw_add_test(NAME platform_windows_rules_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_windows_rules_test.cpp
          ${PROJECT_SOURCE_DIR}/platform/windows/win_rules.cpp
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
