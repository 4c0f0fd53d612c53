if(FW_BUILD_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  foreach(name upgrade_flow window_look window_template shown_path compact_layout)
    fw_add_test(NAME gui_${name}_test
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_main.cpp ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp
      LIBS fw_ui fw_emulator_model Qt6::Test
      LABELS gui threaded
      ENV QT_QPA_PLATFORM=offscreen
      TIMEOUT 300)
  endforeach()
endif()
