# Firmware image subsystem: buffer sources, calibration merge, info header,
# the read-only file backend they use, and the image the build stores.
if(TARGET fw_firmware)
  fw_add_test(NAME firmware_image_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/firmware_image_test.cpp ${CMAKE_CURRENT_LIST_DIR}/firmware_sha256_test.cpp
    LIBS fw_firmware
    LABELS unit firmware
    TIMEOUT 60)

  fw_add_test(NAME firmware_file_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/firmware_file_test.cpp
    LIBS fw_firmware
    LABELS unit firmware
    TIMEOUT 60)

  fw_add_test(NAME firmware_info_header_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/firmware_info_header_test.cpp
    LIBS fw_firmware
    LABELS unit firmware
    TIMEOUT 60)

  fw_add_test(NAME firmware_stored_image_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/firmware_stored_image_test.cpp
    LIBS fw_firmware fw_stored_image
    LABELS unit firmware
    TIMEOUT 60)
  get_property(_fw_sample GLOBAL PROPERTY FW_SAMPLE_IMAGE_FILE)
  get_property(_fw_stored GLOBAL PROPERTY FW_STORED_IMAGE_FILE)
  target_compile_definitions(firmware_stored_image_test PRIVATE
    FW_SAMPLE_IMAGE_FILE="${_fw_sample}" FW_STORED_IMAGE_FILE="${_fw_stored}")
  add_dependencies(firmware_stored_image_test fw_sample_image)
endif()

# The packages' version from the stored image (the build machine's tool).
if(NOT CMAKE_CROSSCOMPILING AND TARGET fw_image_tool)
  get_property(_fw_sample GLOBAL PROPERTY FW_SAMPLE_IMAGE_FILE)
  add_test(NAME package_version_test
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/package_version_test.sh $<TARGET_FILE:fw_image_tool> ${_fw_sample})
  set_tests_properties(package_version_test PROPERTIES LABELS "unit;firmware" TIMEOUT 60)
endif()
