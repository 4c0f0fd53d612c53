# The window end to end in Xvfb with real input events, for both models.
if(FW_BUILD_GUI AND NOT WIN32)  # the Qt window; the Win32 one: windows.cmake
  foreach(pid 7c60 7c11)
    add_test(NAME e2e_window_xvfb_${pid}
             COMMAND ${CMAKE_CURRENT_LIST_DIR}/window_xvfb.sh ${CMAKE_BINARY_DIR}/bin ${FW_SAMPLE_IMAGE_FILE} ${pid})
    set_tests_properties(e2e_window_xvfb_${pid} PROPERTIES LABELS "e2e;gui-x11" TIMEOUT 180)
  endforeach()
endif()

# No display (and toolkit options on the command line): a clear line, the
# Fail line and exit 1, never an abort. The Qt window's case: the Win32 one
# needs no display server.
if(FW_BUILD_GUI AND NOT WIN32)
  add_test(NAME e2e_window_no_display COMMAND ${CMAKE_CURRENT_LIST_DIR}/window_no_display.sh ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(e2e_window_no_display PROPERTIES LABELS "e2e;gui" TIMEOUT 120)
endif()
