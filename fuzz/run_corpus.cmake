# SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
# SPDX-License-Identifier: MIT
# Runs FUZZER once over every file in SEEDS and REGRESSIONS (a directory that may not exist
# yet); any crash, sanitizer report or leak fails the test.
file(GLOB seeds LIST_DIRECTORIES false "${SEEDS}/*")
if(NOT seeds)
  message(FATAL_ERROR "no seed inputs in ${SEEDS}")
endif()
file(GLOB regressions LIST_DIRECTORIES false "${REGRESSIONS}/*")
list(LENGTH seeds seed_count)
list(LENGTH regressions regression_count)
message(STATUS "${seed_count} seeds, ${regression_count} regression inputs")
execute_process(COMMAND "${FUZZER}" -timeout=30 ${seeds} ${regressions} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}) on one of the inputs above")
endif()
