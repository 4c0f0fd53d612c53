if(FW_BUILD_GUI AND NOT WIN32)  # the Qt window's tests; Windows has its own end to end
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  # Tests that start the upgrade worker (or Qt's own threads, as the file
  # chooser's directory loader) are also "threaded", which CI runs under TSan.
  set(fw_gui_threaded upgrade_flow window_look window_template write_contents control_states progress file_chooser
      front_ends)
  set(fw_gui_single shown_path compact_layout)
  foreach(name ${fw_gui_threaded} ${fw_gui_single})
    if(name IN_LIST fw_gui_threaded)
      set(labels gui threaded)
    else()
      set(labels gui)
    endif()
    fw_add_test(NAME gui_${name}_test
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_main.cpp ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp
      LIBS fw_ui fw_cli_flow fw_stored_image fw_emulator_model Qt6::Test
      LABELS ${labels}
      ENV QT_QPA_PLATFORM=offscreen
      TIMEOUT 300)
  endforeach()
  # The command line's half of the table writes the journal beside the test
  # programs, shared with cli_run_test's.
  set_tests_properties(gui_front_ends_test PROPERTIES RESOURCE_LOCK tests_journal)
endif()

# The fixture window's keys, close requests and rows over in-process
# controllers.
if(FW_BUILD_GUI AND NOT WIN32 AND TARGET fw_fixture)
  fw_add_test(NAME gui_fixture_window_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_main.cpp ${CMAKE_CURRENT_LIST_DIR}/fixture_window_test.cpp
    LIBS fw_fixture fw_ui fw_cli_flow fw_stored_image fw_emulator_model Qt6::Test
    LABELS gui threaded
    ENV QT_QPA_PLATFORM=offscreen
    TIMEOUT 300)
endif()
