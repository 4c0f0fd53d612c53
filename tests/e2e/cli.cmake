# fwupgrade-cli end to end: the program (a copy per test, so each has its
# own log) under fwupgrade-emulate with emulated hidraw controllers.
if(NOT TARGET fwupgrade-cli OR NOT TARGET fwupgrade-emulate)
  return()
endif()
find_program(FW_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(FW_PYTHON3 NAMES python3)
get_property(_fw_cli_stored GLOBAL PROPERTY FW_STORED_IMAGE_FILE)
get_property(_fw_cli_max_interfaces GLOBAL PROPERTY FW_EMULATE_MAX_INTERFACES)

# The test executive's gate the gate tests ask (tests/e2e/gate_double.cpp).
add_executable(fw-gate-double ${CMAKE_CURRENT_LIST_DIR}/gate_double.cpp)
set_target_properties(fw-gate-double PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

foreach(t run signal all trace watch root record escape policy gate)
  fw_add_test(NAME cli_${t}_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_${t}_test.cpp
    LABELS e2e cli
    ENV "FW_CLI=$<TARGET_FILE:fwupgrade-cli>" "FW_EMULATE=$<TARGET_FILE:fwupgrade-emulate>"
        "FW_STORED_IMAGE=${_fw_cli_stored}" "FW_PYTHON3=${FW_PYTHON3}"
        "FW_SCHEMA_DIR=${PROJECT_SOURCE_DIR}/doc/schema" "FW_JSON_CONTRACT=${CMAKE_CURRENT_LIST_DIR}/json_contract.py"
        "FW_JOURNAL_SCHEMA=${PROJECT_SOURCE_DIR}/doc/schema/journal-record.schema.json"
        "FW_WIRE_DOUBLE=${CMAKE_BINARY_DIR}/tests/fw-wire-double"
        "FW_GATE_DOUBLE=$<TARGET_FILE:fw-gate-double>"
    TIMEOUT 240)
  add_dependencies(cli_${t}_e2e_test fwupgrade-cli fwupgrade-emulate fw-wire-double fw-gate-double)
  target_compile_definitions(cli_${t}_e2e_test PRIVATE FW_EMULATE_MAX_INTERFACES=${_fw_cli_max_interfaces})
endforeach()
# Twelve cases, each run twice under an emulator of its own.
set_tests_properties(cli_record_e2e_test PROPERTIES TIMEOUT 480)
