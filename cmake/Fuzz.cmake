# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The setzirn developers
# libFuzzer targets, built with clang when ZIRN_FUZZ is on:
#
#   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DZIRN_FUZZ=ON \
#         -DZIRN_SANITIZE=ON -DZIRN_TESTS=OFF
#   cmake --build build-fuzz --target fuzz_command_line fuzz_reports fuzz_engines fuzz_records
#
# (`make fuzz` and `make check-fuzz` do this and run them.)
#
#   fuzz_command_line  the tool's entry point over any argument vector
#   fuzz_reports       module descriptions and board reports over any values
#   fuzz_engines       each engine's full update against a chaos board
#   fuzz_records       the state folder's record and history writers over any bytes
#
# Every target runs the tool in-process over the simulator (libzirnsim.so,
# as the unit tests do): the board driver, the clock and the sleeps are the
# simulator's, so no input reaches a device or takes real time. ZIRN_SANITIZE
# adds AddressSanitizer and UBSan to everything; the tool's own sources are
# compiled once more here with libFuzzer's coverage instrumentation.
option(ZIRN_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(ZIRN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZIRN_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()

  set(ZIRN_FUZZ_COVERAGE -fsanitize=fuzzer-no-link)

  # The tool's sources, instrumented for coverage. setzirn.cpp's main
  # becomes setzirn_main, which the command-line target calls.
  add_library(zirn_fuzz_tool STATIC ${ZIRN_TOOL_SOURCES})
  target_include_directories(zirn_fuzz_tool PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zirn_fuzz_tool PUBLIC zirn_sd_bus_header PkgConfig::LIBMD ${CMAKE_DL_LIBS}
                                              nlohmann_json::nlohmann_json)
  target_compile_definitions(zirn_fuzz_tool PRIVATE main=setzirn_main
                                                    SETZIRN_VERSION="${PROJECT_VERSION}")
  target_compile_options(zirn_fuzz_tool PRIVATE ${ZIRN_FUZZ_COVERAGE})

  foreach(target fuzz_command_line fuzz_reports fuzz_engines fuzz_records)
    add_executable(${target} fuzz/${target}.cpp)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE zirn_fuzz_tool zirnsim_preload)
  endforeach()
endif()
