# The kernel-level emulated controller: the umockdev bridge and the
# fwupgrade-emulate launcher.
pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0 glib-2.0 gobject-2.0)

add_library(fw_emulator_umockdev STATIC ${CMAKE_CURRENT_LIST_DIR}/umockdev_bridge.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/umockdev_report.cpp)
target_link_libraries(fw_emulator_umockdev PUBLIC fw_emulator_model PRIVATE PkgConfig::UMOCKDEV)
target_include_directories(fw_emulator_umockdev PUBLIC ${PROJECT_SOURCE_DIR})

# The library umockdev's preload lives in, as the dynamic loader names it.
set(FW_UMOCKDEV_PRELOAD "libumockdev-preload.so.0" CACHE STRING "umockdev's preload library")
# The emulator's own copy of it, with room for more emulated descriptors.
include(${CMAKE_CURRENT_LIST_DIR}/umockdev_preload.cmake)

add_executable(fwupgrade-emulate ${CMAKE_CURRENT_LIST_DIR}/emulate_main.cpp)
target_compile_definitions(
  fwupgrade-emulate PRIVATE FW_UMOCKDEV_PRELOAD="${FW_UMOCKDEV_PRELOAD}"
                            FW_UMOCKDEV_OWN_PRELOAD_FILE="${FW_UMOCKDEV_OWN_PRELOAD_FILE}"
                            FW_UMOCKDEV_OWN_PRELOAD_TABLE=${FW_UMOCKDEV_PRELOAD_TABLE})
if(TARGET fw_umockdev_preload)
  add_dependencies(fwupgrade-emulate fw_umockdev_preload)
endif()
target_link_libraries(fwupgrade-emulate PRIVATE fw_emulator_umockdev PkgConfig::UMOCKDEV Threads::Threads)
