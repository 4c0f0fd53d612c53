# fwupgrade-cli. The pure parts (command line, JSON, progress text, the
# report) form fw_cli_core, which the unit tests link without a controller.
add_library(fw_cli_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/progress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report.cpp)
target_include_directories(fw_cli_core PUBLIC ${PROJECT_SOURCE_DIR})
# The run JSON and the controller object are the upgrade core's (flow/record_json.h).
target_link_libraries(fw_cli_core PUBLIC fw_flow fw_station)

# The commands over the upgrade core, one file each (run.cpp dispatches);
# tests link them with the in-process host.
add_library(fw_cli_flow STATIC
  ${CMAKE_CURRENT_LIST_DIR}/run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upgrade.cpp
  ${CMAKE_CURRENT_LIST_DIR}/watch.cpp)
target_link_libraries(fw_cli_flow PUBLIC fw_cli_core fw_flow fw_device fw_firmware fw_station fw_platform Threads::Threads)

add_executable(fwupgrade-cli ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(fwupgrade-cli PRIVATE fw_cli_flow fw_stored_image)
