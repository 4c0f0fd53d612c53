# The run's looks at the system's device list, kept per path: one look per
# path whatever the threads asking, a path forgotten looked at again.
fw_add_test(NAME platform_path_lookups_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_path_lookups_test.cpp
  LIBS fw_platform
  LABELS unit platform
  TIMEOUT 60)
