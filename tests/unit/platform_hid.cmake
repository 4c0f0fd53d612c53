# The report-descriptor reader of the HID layer, over the descriptors the
# emulated controller presents.
if(TARGET fw_emulator_model)
  fw_add_test(NAME platform_hid_descriptor_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_hid_descriptor_test.cpp
    LIBS fw_emulator_model fw_platform
    LABELS unit
    TIMEOUT 60)
endif()
