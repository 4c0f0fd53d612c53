# The upgrade core: the attempt and the selection over the in-process
# controller host.
if(TARGET fw_flow AND TARGET fw_emulator_model AND TARGET fw_cli_core)
  fw_add_test(NAME flow_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/flow_attempt_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/flow_policy_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/flow_record_batch_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/flow_run_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/flow_selection_test.cpp
    LIBS fw_flow fw_cli_core fw_stored_image fw_emulator_model
    LABELS unit threaded
    TIMEOUT 60)
  # The journal beside the test programs is shared with cli_run_test's.
  set_tests_properties(flow_test PROPERTIES RESOURCE_LOCK tests_journal)
endif()

# The table of error codes against --help, the README and the manual page
# (source files: read once, on the build machine's own system).
if(TARGET fw_flow AND TARGET fw_cli_core AND NOT WIN32)
  fw_add_test(NAME flow_error_codes_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/flow_error_codes_test.cpp
    LIBS fw_flow fw_cli_core
    LABELS unit docs
    TIMEOUT 60)
  target_compile_definitions(flow_error_codes_test PRIVATE FW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

# The gate (flow/gate.h) against the process runner's helper program.
if(TARGET fw_flow)
  fw_add_test(NAME flow_gate_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/flow_gate_test.cpp
    LIBS fw_flow
    LABELS unit
    TIMEOUT 60)
  add_dependencies(flow_gate_test platform_process_child)
endif()
