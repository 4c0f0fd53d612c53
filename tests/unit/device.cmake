# Controller access over the in-process emulated controller, and the
# emulated controller itself.
if(TARGET fw_device AND TARGET fw_emulator_model)
  fw_add_test(NAME device_unit_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/device_record_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/device_transfer_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/device_identify_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/device_registry_op_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/device_discovery_test.cpp
    LIBS fw_device fw_emulator_model
    LABELS unit device
    TIMEOUT 120)
endif()
if(TARGET fw_emulator_model)
  fw_add_test(NAME emulator_model_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/emulator_model_test.cpp
    LIBS fw_emulator_model
    LABELS unit emulator
    TIMEOUT 120)
endif()
if(TARGET fw_emulator_model)
  fw_add_test(NAME hid_recording_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/hid_recording_test.cpp
    LIBS fw_emulator_model fw_platform
    LABELS unit emulator threaded
    TIMEOUT 120)
endif()
