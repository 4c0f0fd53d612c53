# The bench tier: programs that print figures (tests/bench/run.sh runs them
# and prints the table). Nothing here is a pass/fail test; built only with
# -DFW_BUILD_BENCH=ON (the release preset).
if(FW_BUILD_BENCH)
  set(FW_BENCH_OUT ${CMAKE_BINARY_DIR}/bench)

  # Google Benchmark: header scan, profile writer, result-log append.
  find_package(benchmark REQUIRED)
  add_executable(fw-micro-bench ${CMAKE_CURRENT_LIST_DIR}/micro_bench.cpp)
  target_link_libraries(fw-micro-bench PRIVATE fw_station fw_firmware fw_platform benchmark::benchmark)

  # One feature-report exchange and one 10 ms pause through the Linux backend.
  add_executable(fw-bench-hidcost ${CMAKE_CURRENT_LIST_DIR}/hid_cost.cpp)
  target_link_libraries(fw-bench-hidcost PRIVATE fw_platform)

  # The floor of a fixture: paced write reports on every interface at once.
  add_executable(fw-bench-bare ${CMAKE_CURRENT_LIST_DIR}/bare_loop.cpp)
  target_link_libraries(fw-bench-bare PRIVATE fw_platform Threads::Threads)

  # A slow disk: LD_PRELOAD'ed, it sleeps 5 ms in every fsync and fdatasync.
  add_library(fw-bench-fsync-delay MODULE ${CMAKE_CURRENT_LIST_DIR}/fsync_delay.c)
  target_link_libraries(fw-bench-fsync-delay PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(fw-bench-fsync-delay PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${FW_BENCH_OUT})

  set(FW_BENCH_TARGETS fw-micro-bench fw-bench-hidcost fw-bench-bare)

  # A program run against an emulated controller, timed from outside.
  if(TARGET fw_emulator_umockdev)
    pkg_check_modules(FW_BENCH_UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0 glib-2.0 gobject-2.0)
    add_executable(fw-bench-launch ${CMAKE_CURRENT_LIST_DIR}/launch.cpp)
    target_compile_definitions(fw-bench-launch PRIVATE FW_UMOCKDEV_PRELOAD="${FW_UMOCKDEV_PRELOAD}")
    target_link_libraries(fw-bench-launch PRIVATE fw_emulator_umockdev PkgConfig::FW_BENCH_UMOCKDEV Threads::Threads)
    list(APPEND FW_BENCH_TARGETS fw-bench-launch)
  endif()

  # fwupgrade with a driver that presses its buttons (the window has no hook).
  if(FW_BUILD_GUI AND TARGET fw_ui)
    add_executable(fw-bench-window ${CMAKE_CURRENT_LIST_DIR}/window_probe.cpp
                                   ${PROJECT_SOURCE_DIR}/ui/main_app.cpp)
    target_link_libraries(fw-bench-window PRIVATE fw_ui fw_stored_image)
    list(APPEND FW_BENCH_TARGETS fw-bench-window)
  endif()

  # The fixture window with a probe of its rows (fixture_window.sh).
  if(TARGET fw_fixture AND NOT WIN32)
    add_executable(fw-bench-fixture-probe ${CMAKE_CURRENT_LIST_DIR}/fixture_probe.cpp)
    target_link_libraries(fw-bench-fixture-probe PRIVATE fw_fixture fw_stored_image)
    list(APPEND FW_BENCH_TARGETS fw-bench-fixture-probe)
  endif()

  set_target_properties(${FW_BENCH_TARGETS} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${FW_BENCH_OUT})
  add_custom_target(fw_bench DEPENDS ${FW_BENCH_TARGETS} fw-bench-fsync-delay)
endif()
