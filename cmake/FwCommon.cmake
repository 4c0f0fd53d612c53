# Shared build settings: warnings, sanitizers, and the test helper.

add_compile_options(-Wall -Wextra)
# The debug, release and Windows presets turn FW_WERROR on, so a
# new warning fails CI's build; off by default, so a newer compiler's new
# warnings do not stop someone building a release from the sources.
option(FW_WERROR "Treat compiler warnings as errors" OFF)
if(FW_WERROR)
  add_compile_options(-Werror)
endif()
# GCC 12 at -O2 and above warns of an overlapping memcpy inside libstdc++'s
# operator+(const char*, std::string&&) ("_" + std::to_string(n)), which
# cannot overlap (GCC bug 105329): it is switched off for GCC 12.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()

if(FW_SANITIZE)
  add_compile_options(-fsanitize=${FW_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${FW_SANITIZE})
  if(FW_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

find_package(Threads REQUIRED)

# Every dependency is checked here, before the folders use it, so a missing
# one stops the configure with the Debian package that provides it (dev.sh
# installs them all: ./dev.sh deps) instead of a later lookup error or a
# program quietly left out of the build.
function(fw_missing what package)
  message(FATAL_ERROR "${what} is missing: install the Debian package ${package} (./dev.sh deps installs them all)")
endfunction()

find_program(FW_PKG_CONFIG pkg-config)
if(NOT FW_PKG_CONFIG)
  fw_missing("pkg-config" pkg-config)
endif()
find_package(PkgConfig REQUIRED)

# fw_require_modules(<pkg-config module> <Debian package>)
function(fw_require_modules module package)
  pkg_check_modules(_fw_check QUIET ${module})
  if(NOT _fw_check_FOUND)
    fw_missing("pkg-config module ${module}" ${package})
  endif()
endfunction()

# fw_require_cmake_package(<name> <Debian package> [COMPONENTS ...])
function(fw_require_cmake_package name package)
  find_package(${name} QUIET ${ARGN})
  if(NOT ${name}_FOUND)
    list(JOIN ARGN " " parts)
    fw_missing("CMake package ${name} ${parts}" ${package})
  endif()
endfunction()

# The Linux build's dependencies (a Windows cross build brings its own: the
# mingw-w64 tool chain and GoogleTest from source, no Qt, no udev).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  fw_require_modules(libudev libudev-dev)
  # The systemd journal, the run records' second copy (sd-journal).
  fw_require_modules(libsystemd libsystemd-dev)
  # The emulated controller (fwupgrade-emulate and the tests through it).
  fw_require_modules(umockdev-1.0 libumockdev-dev)
  fw_require_modules(glib-2.0 libglib2.0-dev)
  fw_require_modules(gobject-2.0 libglib2.0-dev)
  if(FW_BUILD_GUI)
    fw_require_cmake_package(Qt6 qt6-base-dev COMPONENTS Widgets)
  endif()
  if(FW_BUILD_TESTS)
    fw_require_cmake_package(GTest "libgtest-dev and libgmock-dev")
    if(FW_BUILD_GUI)
      fw_require_cmake_package(Qt6 qt6-base-dev COMPONENTS Widgets Test)
    endif()
  endif()
  if(FW_BUILD_BENCH)
    fw_require_cmake_package(benchmark libbenchmark-dev)
  endif()
endif()

# fw_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [ENV ...] [WRAPPER cmd...] [TIMEOUT s])
# One GoogleTest executable registered as one ctest test. WRAPPER runs it
# under a launcher (umockdev-wrapper for the hidraw tier).
# A cross build has no GoogleTest for the target system installed: it builds
# the one whose sources Debian ships, and runs every test through the
# emulator (CMAKE_CROSSCOMPILING_EMULATOR: Wine).
if(CMAKE_CROSSCOMPILING AND FW_BUILD_TESTS AND NOT TARGET GTest::gtest)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# Tests of Linux behaviour only (POSIX signals, fork and SIGKILL, file modes,
# FIFOs, leases, executables run through a shell, glibc's GBK locale): a
# Windows build leaves them out, saying so.
set(FW_TESTS_LINUX_ONLY platform_profile_test platform_signals_test reliability_log_test reliability_signals_test
    firmware_file_test)

function(fw_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV;WRAPPER" ${ARGN})
  if(WIN32 AND T_NAME IN_LIST FW_TESTS_LINUX_ONLY)
    message(STATUS "${T_NAME}: tests Linux behaviour, not built for Windows")
    return()
  endif()
  if(NOT TARGET GTest::gtest)
    find_package(GTest REQUIRED)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_WRAPPER)
    add_test(NAME ${T_NAME} COMMAND ${T_WRAPPER} $<TARGET_FILE:${T_NAME}>)
  else()
    # By target name, so that a cross build runs it through its emulator.
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()
