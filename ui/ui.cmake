find_package(Qt6 REQUIRED COMPONENTS Widgets)

add_library(fw_ui STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/dialog_template.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/upgrade_dlg.cpp)
target_link_libraries(fw_ui PUBLIC fw_platform_qt fw_flow fw_device fw_firmware fw_app)
# Bitmaps 140 and 141. Target-based resources: linked as an object so the
# registration cannot be dropped from a static library.
qt_add_resources(fw_ui fw_ui_bitmaps PREFIX "/bitmaps" BASE ${CMAKE_CURRENT_SOURCE_DIR}/res
                 FILES ${CMAKE_CURRENT_SOURCE_DIR}/res/140.bmp ${CMAKE_CURRENT_SOURCE_DIR}/res/141.bmp)

# fwupgrade: the window program. CMainApp lives in app/ but needs the window,
# so it is compiled here rather than in fw_app (which the window itself uses).
add_executable(fwupgrade ${PROJECT_SOURCE_DIR}/app/main.cpp ${PROJECT_SOURCE_DIR}/app/main_app.cpp)
target_link_libraries(fwupgrade PRIVATE fw_ui fw_stored_image)
