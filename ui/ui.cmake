# The window on the system's dialog framework: Qt 6 Widgets on Linux, Win32
# on Windows (template 139 and bitmaps 140/141 as resources of the program).
add_library(fw_ui STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/dialog_template.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/upgrade_dlg.cpp)

# fwupgrade: the window program. CMainApp lives in app/ but needs the window,
# so it is compiled here rather than in fw_app (which the window itself uses).
if(WIN32)
  target_link_libraries(fw_ui PUBLIC fw_platform_win32 fw_flow fw_device fw_firmware fw_app)
  # The resource script of template 139 and its bitmaps, written from the
  # table above by the build machine's tool (platform/windows).
  set(_fw_dialog_rc ${CMAKE_CURRENT_BINARY_DIR}/upgrade_dialog.rc)
  add_custom_command(
    OUTPUT ${_fw_dialog_rc}
    COMMAND ${FW_DIALOG_RC_TOOL} ${CMAKE_CURRENT_SOURCE_DIR}/res ${_fw_dialog_rc}
    DEPENDS fw_dialog_rc_tool ${FW_DIALOG_RC_TOOL} ${CMAKE_CURRENT_SOURCE_DIR}/res/140.bmp ${CMAKE_CURRENT_SOURCE_DIR}/res/141.bmp
    COMMENT "Writing the resource script of dialog template 139"
    VERBATIM)
  add_executable(fwupgrade WIN32 ${PROJECT_SOURCE_DIR}/app/main.cpp ${PROJECT_SOURCE_DIR}/app/main_app.cpp
                                 ${_fw_dialog_rc})
  set_source_files_properties(${_fw_dialog_rc} PROPERTIES OBJECT_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/res/140.bmp;${CMAKE_CURRENT_SOURCE_DIR}/res/141.bmp")
else()
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  target_link_libraries(fw_ui PUBLIC fw_platform_qt fw_flow fw_device fw_firmware fw_app)
  # Bitmaps 140 and 141. Target-based resources: linked as an object so the
  # registration cannot be dropped from a static library.
  qt_add_resources(fw_ui fw_ui_bitmaps PREFIX "/bitmaps" BASE ${CMAKE_CURRENT_SOURCE_DIR}/res
                   FILES ${CMAKE_CURRENT_SOURCE_DIR}/res/140.bmp ${CMAKE_CURRENT_SOURCE_DIR}/res/141.bmp)
  add_executable(fwupgrade ${PROJECT_SOURCE_DIR}/app/main.cpp ${PROJECT_SOURCE_DIR}/app/main_app.cpp)
endif()
target_link_libraries(fwupgrade PRIVATE fw_ui fw_stored_image)
