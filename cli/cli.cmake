# fwupgrade-cli. The pure parts (command line, JSON, progress text, the
# report) form fw_cli_core, which the unit tests link without a controller.
add_library(fw_cli_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/progress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report.cpp)
target_include_directories(fw_cli_core PUBLIC ${PROJECT_SOURCE_DIR})

foreach(dep fw_device fw_firmware fw_stored_image fw_app fw_platform)
  if(NOT TARGET ${dep})
    message(STATUS "fwupgrade-cli: ${dep} not there yet, the program is left out")
    return()
  endif()
endforeach()

add_executable(fwupgrade-cli ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_compile_definitions(fwupgrade-cli PRIVATE FW_VERSION="${PROJECT_VERSION}")
target_link_libraries(fwupgrade-cli PRIVATE fw_cli_core fw_device fw_firmware fw_stored_image fw_app fw_platform
                                            Threads::Threads)
