# The window on the system's dialog framework: Qt 6 Widgets on Linux, Win32
# on Windows (template 139 and bitmaps 140/141 as resources of the program).
add_library(fw_ui STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/dialog_template.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/upgrade_dlg.cpp)

# fwupgrade: the window program, CMainApp (main_app.cpp) and main. The
# application object registers itself during static initialisation, so it
# is compiled into the program rather than taken from a library.
set(FW_UI_APP_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp ${CMAKE_CURRENT_SOURCE_DIR}/main_app.cpp)
if(WIN32)
  target_link_libraries(fw_ui PUBLIC fw_platform_win32 fw_flow fw_device fw_firmware fw_station)
  # The template resource script is written on the build machine from the
  # same table the window reads (dialog_template.cpp), by tools/dialog_rc_tool
  # with the resource writer of the Win32 backend.
  find_program(FW_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
  set(_fw_rc_writer ${PROJECT_SOURCE_DIR}/platform/windows)
  set(FW_DIALOG_RC_TOOL ${CMAKE_CURRENT_BINARY_DIR}/dialog_rc_tool-host)
  add_custom_command(
    OUTPUT ${FW_DIALOG_RC_TOOL}
    COMMAND ${FW_HOST_CXX} -std=c++20 -O1 -I${PROJECT_SOURCE_DIR} -o ${FW_DIALOG_RC_TOOL}
            ${CMAKE_CURRENT_SOURCE_DIR}/tools/dialog_rc_tool.cpp ${CMAKE_CURRENT_SOURCE_DIR}/dialog_template.cpp
            ${_fw_rc_writer}/dialog_rc.cpp
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/dialog_rc_tool.cpp ${CMAKE_CURRENT_SOURCE_DIR}/dialog_template.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/dialog_template.h ${_fw_rc_writer}/dialog_rc.cpp
            ${_fw_rc_writer}/dialog_rc.h ${PROJECT_SOURCE_DIR}/platform/dialog.h
    COMMENT "Building the dialog resource tool for the build machine"
    VERBATIM)
  add_custom_target(fw_dialog_rc_tool DEPENDS ${FW_DIALOG_RC_TOOL})
  # The resource script of template 139 and its bitmaps, written from the
  # table by that tool.
  set(_fw_dialog_rc ${CMAKE_CURRENT_BINARY_DIR}/upgrade_dialog.rc)
  add_custom_command(
    OUTPUT ${_fw_dialog_rc}
    COMMAND ${FW_DIALOG_RC_TOOL} ${CMAKE_CURRENT_SOURCE_DIR}/res ${_fw_dialog_rc}
    DEPENDS fw_dialog_rc_tool ${FW_DIALOG_RC_TOOL} ${CMAKE_CURRENT_SOURCE_DIR}/res/140.bmp ${CMAKE_CURRENT_SOURCE_DIR}/res/141.bmp
    COMMENT "Writing the resource script of dialog template 139"
    VERBATIM)
  add_executable(fwupgrade WIN32 ${FW_UI_APP_SOURCES} ${_fw_dialog_rc})
  set_source_files_properties(${_fw_dialog_rc} PROPERTIES OBJECT_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/res/140.bmp;${CMAKE_CURRENT_SOURCE_DIR}/res/141.bmp")
else()
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  target_link_libraries(fw_ui PUBLIC fw_platform_qt fw_flow fw_device fw_firmware fw_station)
  # Bitmaps 140 and 141. Target-based resources: linked as an object so the
  # registration cannot be dropped from a static library.
  qt_add_resources(fw_ui fw_ui_bitmaps PREFIX "/bitmaps" BASE ${CMAKE_CURRENT_SOURCE_DIR}/res
                   FILES ${CMAKE_CURRENT_SOURCE_DIR}/res/140.bmp ${CMAKE_CURRENT_SOURCE_DIR}/res/141.bmp)
  add_executable(fwupgrade ${FW_UI_APP_SOURCES})
endif()
target_link_libraries(fwupgrade PRIVATE fw_ui fw_stored_image)
