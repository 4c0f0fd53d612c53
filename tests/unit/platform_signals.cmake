# The stop-signal watch the programs (the window and the command line) rely on.
fw_add_test(NAME platform_signals_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_signals_test.cpp
  LIBS fw_platform
  LABELS unit platform
  TIMEOUT 60)
