# The Linux HID backend against emulated hidraw nodes: the test process owns
# a umockdev testbed and runs with umockdev's preload, so the backend's
# libudev and ioctl calls reach the emulated controllers.
if(NOT TARGET fw_emulator_umockdev OR NOT TARGET fw_device)
  return()
endif()

# A small program over the device subsystem, run by the e2e tests under
# fwupgrade-emulate.
add_executable(fw-probe-tool ${CMAKE_CURRENT_LIST_DIR}/fw_probe_tool.cpp)
target_link_libraries(fw-probe-tool PRIVATE fw_device fw_platform)
set_target_properties(fw-probe-tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

# What a test needs in its environment to run against an in-process testbed.
set(FW_UMOCKDEV_TEST_ENV "LD_PRELOAD=${FW_UMOCKDEV_PRELOAD}")
if(FW_SANITIZE MATCHES "address")
  # The preload comes before the sanitizer's runtime in the link order.
  list(APPEND FW_UMOCKDEV_TEST_ENV "ASAN_OPTIONS=verify_asan_link_order=0")
endif()

fw_add_test(NAME hid_linux_integration_test
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/hid_linux_test.cpp
            LIBS fw_device fw_emulator_umockdev fw_platform
            LABELS integration
            ENV ${FW_UMOCKDEV_TEST_ENV}
            TIMEOUT 120)

# The device monitor: udev events of controllers arriving and leaving.
fw_add_test(NAME device_monitor_integration_test
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_monitor_test.cpp
            LIBS fw_emulator_umockdev fw_platform
            LABELS integration
            ENV ${FW_UMOCKDEV_TEST_ENV}
            TIMEOUT 60)
