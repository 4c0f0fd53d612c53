# Cases the fuzz targets found, kept in the unit tier.
if(TARGET fw_platform)
  fw_add_test(NAME fuzz_regressions_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_regressions_test.cpp
    LIBS fw_platform
    LABELS unit fuzz-regression
    TIMEOUT 60)
endif()
