# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The setzirn developers
# Benchmarks (`make bench`), built when Google Benchmark is installed:
#
#   zirn_request_bench   Google Benchmark: the simulator's request path
#   zirn_update_bench    full updates of every board type under the simulator,
#                        measured side by side; writes reports/performance.md
find_package(benchmark QUIET)
find_package(nlohmann_json 3 QUIET)
if(NOT benchmark_FOUND OR NOT nlohmann_json_FOUND)
  message(STATUS "Google Benchmark not found: the benchmarks are not built")
  return()
endif()

add_executable(zirn_request_bench ${PROJECT_SOURCE_DIR}/bench/request_path_bench.cpp)
# Linking the preload library puts its open/ioctl in front of the C library's,
# as for the engines' unit tests.
target_link_libraries(zirn_request_bench PRIVATE zirnsim_preload benchmark::benchmark)

# The floor of the libraries that setzirn loads: a program linked as the
# tool is, with the same libraries kept whether it calls them or not, that
# loads nothing else but what it is told to (libsystemd, as an update does).
add_executable(zirn_library_floor ${PROJECT_SOURCE_DIR}/bench/library_floor.cpp)
target_link_options(zirn_library_floor PRIVATE LINKER:--no-as-needed)
target_link_libraries(zirn_library_floor PRIVATE PkgConfig::LIBMD ${CMAKE_DL_LIBS})

# The runner of `make bench`: it links the simulator's core for the rack,
# the images and the trace format.
# runs.cpp measures; report.cpp writes its sections into the Markdown template
# performance.md.in (report_template.cpp), read when the report is written,
# from the figures that report_figures.cpp derives and report_format.cpp puts
# as text.
add_executable(zirn_update_bench
  ${PROJECT_SOURCE_DIR}/bench/runs.cpp
  ${PROJECT_SOURCE_DIR}/bench/report.cpp
  ${PROJECT_SOURCE_DIR}/bench/report_figures.cpp
  ${PROJECT_SOURCE_DIR}/bench/report_format.cpp
  ${PROJECT_SOURCE_DIR}/bench/report_template.cpp
  ${PROJECT_SOURCE_DIR}/bench/process.cpp
  ${PROJECT_SOURCE_DIR}/bench/callgrind.cpp
  ${PROJECT_SOURCE_DIR}/bench/protocol.cpp)
target_link_libraries(zirn_update_bench PRIVATE zirnsim_core nlohmann_json::nlohmann_json)
# The board variants are the tests' table (tests/board_variants.h).
target_include_directories(zirn_update_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(zirn_update_bench
  PRIVATE ZIRN_REPORT_TEMPLATE="${PROJECT_SOURCE_DIR}/bench/performance.md.in")
