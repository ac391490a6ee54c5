# Checks the include graph of src/: a layer never includes one above it, and the shells under shell/
# (bash/, wuzo/) never include each other; pty/, exec/ and the shell interface include neither, and
# exec/ (the launcher pty/ starts its programs with) does not include pty/.
#
#   cmake -DSOURCE_DIR=<src> -DLAYERS=base,crypto,... -P check_includes.cmake
#
# LAYERS is the bottom-up order. Every offending include is listed; any makes the script fail.
if(NOT SOURCE_DIR OR NOT LAYERS)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<src> -DLAYERS=a,b,... -P check_includes.cmake")
endif()
string(REPLACE "," ";" layers "${LAYERS}")
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

# The folders under shell/ and the shell folders each may not include.
set(shell_parts bash wuzo pty exec)
set(forbidden_bash wuzo)
set(forbidden_wuzo bash)
set(forbidden_pty bash wuzo)
set(forbidden_exec bash wuzo pty)
set(forbidden_core bash wuzo)

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp)
set(faults "")
foreach(file ${files})
  string(REGEX MATCH "^[^/]+" layer "${file}")
  list(FIND layers "${layer}" own)
  if(own EQUAL -1)
    continue()
  endif()
  set(part core)
  if(layer STREQUAL "shell" AND file MATCHES "^shell/([^/]+)/")
    set(part ${CMAKE_MATCH_1})
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" target "${line}")
    string(REGEX MATCH "^[^/]+" target_layer "${target}")
    list(FIND layers "${target_layer}" other)
    if(other GREATER own)
      list(APPEND faults "${file}: includes ${target} (layer ${target_layer} is above ${layer})")
    endif()
    if(layer STREQUAL "shell" AND target MATCHES "^shell/([^/]+)/")
      list(FIND forbidden_${part} "${CMAKE_MATCH_1}" bad)
      if(NOT bad EQUAL -1)
        list(APPEND faults "${file}: includes ${target} (shell/${CMAKE_MATCH_1}/ is not for shell/${part})")
      endif()
    endif()
  endforeach()
endforeach()

if(faults)
  string(REPLACE ";" "\n  " text "${faults}")
  message(FATAL_ERROR "include graph:\n  ${text}")
endif()
