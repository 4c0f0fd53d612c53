# fwupgrade-emulate end to end: the launcher runs fw-probe-tool against
# emulated controllers, with each fault option.
if(NOT TARGET fwupgrade-emulate OR NOT TARGET fw-probe-tool OR NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/emulate_test.cpp)
  return()
endif()

fw_add_test(NAME emulate_e2e_test
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/emulate_test.cpp
            LABELS e2e
            ENV "FW_EMULATE=$<TARGET_FILE:fwupgrade-emulate>" "FW_PROBE_TOOL=$<TARGET_FILE:fw-probe-tool>"
            TIMEOUT 240)
add_dependencies(emulate_e2e_test fwupgrade-emulate fw-probe-tool)
get_property(_fw_emulate_max_interfaces GLOBAL PROPERTY FW_EMULATE_MAX_INTERFACES)
get_property(_fw_emulate_preload GLOBAL PROPERTY FW_EMULATE_PRELOAD)
target_compile_definitions(emulate_e2e_test PRIVATE FW_EMULATE_MAX_INTERFACES=${_fw_emulate_max_interfaces}
                                                    FW_EMULATE_PRELOAD="${_fw_emulate_preload}")
