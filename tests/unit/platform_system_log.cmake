# The system's log: the sender thread's order, its bounded waits and full
# queue, and the Windows event an entry becomes (built and checked on every
# system: Wine's ReportEventW stores nothing to read back).
fw_add_test(NAME platform_system_log_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_system_log_test.cpp
  LIBS fw_platform
  LABELS unit platform threaded
  TIMEOUT 60)
