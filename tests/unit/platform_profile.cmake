# The private-profile reader and writer beneath the settings and the result
# log, and the file lock they take.
fw_add_test(NAME platform_profile_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_profile_read_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/platform_profile_write_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/platform_profile_replace_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/platform_profile_append_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/platform_profile_link_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/platform_file_lock_test.cpp
  LIBS fw_platform
  LABELS unit
  TIMEOUT 120)

# The result log's whole rewrite in place, killed at each of its stages
# (fork and SIGKILL: POSIX).
if(NOT WIN32)
  fw_add_test(NAME platform_in_place_rewrite_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_in_place_rewrite_test.cpp
    LIBS fw_platform
    LABELS unit
    TIMEOUT 60)
endif()

# The rules for the files a command line or the settings name (Linux: the
# users, links and descriptors it checks are POSIX ones).
if(NOT WIN32)
  fw_add_test(NAME platform_caller_file_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_caller_file_test.cpp
    LIBS fw_platform
    LABELS unit
    TIMEOUT 60)
endif()
