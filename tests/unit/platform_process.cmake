# The process runner (platform/process.h) against a helper program of its
# own, built beside the test: every ending, the input and environment, the
# inherited descriptors, the group ended at the deadline.
fw_add_test(NAME platform_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_process_test.cpp
  LIBS fw_platform
  LABELS unit platform
  TIMEOUT 120)
add_executable(platform_process_child ${CMAKE_CURRENT_LIST_DIR}/platform_process_child.cpp)
set_target_properties(platform_process_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(platform_process_test platform_process_child)
