# SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
# SPDX-License-Identifier: MIT
# Shared by configure time (data/CMakeLists.txt) and install time (install-data.cmake):
# both must produce byte-identical files from the same template.

# Reads TEMPLATE, replaces @VAR@ references from the caller's variables and stores the
# text in OUT_VAR. Optional lines are substituted as whole lines at the end of a
# template; when they are empty, the blank lines they leave are dropped, so every file
# ends with exactly one line feed.
function(pellarin_render_template out_var template)
  file(READ "${template}" text)
  string(CONFIGURE "${text}" text @ONLY)
  string(REGEX REPLACE "\n+$" "\n" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Escapes text for use inside a man(7) page: a backslash becomes \e and every "-" becomes
# "\-", so that names and paths render as the ASCII characters one types.
function(pellarin_roff_escape out_var text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# As pellarin_roff_escape, for a path: a long path may break after a "/" ("\:" is a break
# point that prints nothing). The page turns hyphenation off where it prints paths.
function(pellarin_roff_path out_var path)
  pellarin_roff_escape(path "${path}")
  string(REPLACE "/" "/\\:" path "${path}")
  string(REGEX REPLACE "\\\\:$" "" path "${path}")
  set(${out_var} "${path}" PARENT_SCOPE)
endfunction()
