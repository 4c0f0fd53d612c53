# Outside text as it is shown: the terminal escape and the UTF-8 decoder.
fw_add_test(NAME platform_text_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_text_test.cpp
  LIBS fw_platform
  LABELS unit platform
  TIMEOUT 60)
