# The path separators of the system, under the window's shown-path rule.
fw_add_test(NAME platform_path_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_path_test.cpp
  LIBS fw_platform
  LABELS unit platform
  TIMEOUT 60)
