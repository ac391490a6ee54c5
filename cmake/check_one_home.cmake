# Fails when a call that has one home in src/ is made anywhere else:
#   creating a process (posix_spawn, fork, vfork, clone)  only in shell/exec/, behind exec::Child;
#   closing a descriptor with close(2)                    only in base/unique_fd.cpp, behind UniqueFd;
#   OpenSSL                                               only in crypto/.
#
#   cmake -DSOURCE_DIR=<src> -P check_one_home.cmake
#
# Every offending line is listed; any makes the script fail. Comment lines may name the calls.
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<src> -P check_one_home.cmake")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

set(rules spawn close openssl)
set(spawn_what "process creation")
set(spawn_call "(^|[^A-Za-z0-9_])(posix_spawnp?|v?fork|clone3?)[ \t]*\\(")
set(spawn_home "^shell/exec/")
set(close_what "close(2)")
set(close_call "(^|[^A-Za-z0-9_.>])(::)?close[ \t]*\\(")
set(close_home "^base/unique_fd\\.cpp$")
set(openssl_what "OpenSSL")
set(openssl_call "#[ \t]*include[ \t]*<openssl/")
set(openssl_home "^crypto/")

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp)
set(faults "")
foreach(rule ${rules})
  foreach(file ${files})
    if(file MATCHES "${${rule}_home}")
      continue()
    endif()
    file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "${${rule}_call}")
    foreach(line ${lines})
      string(STRIP "${line}" code)
      string(REPLACE ";" "," code "${code}")
      if(NOT code MATCHES "^//")
        list(APPEND faults "${file}: ${${rule}_what} outside its home: ${code}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  string(REPLACE ";" "\n  " text "${faults}")
  message(FATAL_ERROR "one home per call:\n  ${text}")
endif()
