# The crash rows of the batched result lines and journal records: a run
# killed mid-batch, a power cut, the shipped logrotate during 48 writes
# (station_record_batch_e2e.py, with fsync_stall.c preloaded to hold the batch).
if(NOT TARGET fwupgrade-cli OR NOT TARGET fwupgrade-emulate OR WIN32)
  return()
endif()
find_program(FW_PYTHON3 NAMES python3)
if(NOT FW_PYTHON3)
  return()
endif()
add_library(fw-test-fsync-stall MODULE ${CMAKE_CURRENT_LIST_DIR}/fsync_stall.c)
target_link_libraries(fw-test-fsync-stall PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(fw-test-fsync-stall PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_test(NAME station_record_batch_e2e_test
         COMMAND ${FW_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/station_record_batch_e2e.py ${CMAKE_BINARY_DIR}/bin
                 $<TARGET_FILE:fw-test-fsync-stall> ${PROJECT_SOURCE_DIR}/deploy/logrotate/fwupgrade)
set_tests_properties(station_record_batch_e2e_test PROPERTIES LABELS "e2e;reliability" TIMEOUT 900 SKIP_RETURN_CODE 77)
