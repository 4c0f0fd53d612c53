# The fixture window's model, without a toolkit.
if(TARGET fw_fixture_model)
  fw_add_test(NAME fixture_model_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixture_model_test.cpp
    LIBS fw_fixture_model
    LABELS unit
    TIMEOUT 60)
endif()
