# fwupgrade-fixture end to end in Xvfb with real input events: a schedule of
# boards on a fixture's slots, a fixture without a slot map, Stop during
# the writes. FW_SHOTS_DIR keeps the screen captures.
if(TARGET fwupgrade-fixture AND NOT WIN32)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME e2e_fixture_xvfb
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/fixture_xvfb.py ${CMAKE_BINARY_DIR}/bin
                     ${CMAKE_CURRENT_LIST_DIR}/json_contract.py ${PROJECT_SOURCE_DIR}/doc/schema)
    set_tests_properties(e2e_fixture_xvfb PROPERTIES LABELS "e2e;gui-x11" TIMEOUT 300 SKIP_RETURN_CODE 77)
  endif()
endif()
