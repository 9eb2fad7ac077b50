# SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
# SPDX-License-Identifier: MIT
# Compiler settings of the fuzz build (PELLARIN_FUZZ). Included by the top-level CMakeLists.txt
# before src/, so that the code under test is instrumented too: libFuzzer can only steer by
# the coverage of code compiled with -fsanitize=fuzzer-no-link.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "PELLARIN_FUZZ needs clang++ (libFuzzer); configure with CXX=clang++")
endif()

add_compile_options(
  -fsanitize=fuzzer-no-link,address,undefined
  # clang 14 cannot emit -fsanitize=function's prologue data for the split functions of a
  # C++20 coroutine ("Cannot represent a difference across sections"), and the object server
  # and the call tasks are coroutines. The check only covers calls through mistyped function
  # pointers, which nothing in the fuzzed code makes.
  -fno-sanitize=function
  -fno-sanitize-recover=all
  -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
