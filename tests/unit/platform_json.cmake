# The tree's JSON (platform/json.h): outside text made valid UTF-8, the
# one-line ASCII form, the reader that never throws.
fw_add_test(NAME platform_json_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_json_test.cpp
  LIBS fw_platform
  LABELS unit platform
  TIMEOUT 60)
