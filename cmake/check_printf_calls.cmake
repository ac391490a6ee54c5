# Fails when code outside base/format.h calls libfmt's printf family directly: those calls take their
# format at run time and throw on a bad one, where nurv::Sprintf and the log:: calls check it when the
# program is compiled.
file(GLOB_RECURSE sources ${ROOT}/src/*.cpp ${ROOT}/src/*.h ${ROOT}/fuzz/*.cpp ${ROOT}/fuzz/*.h ${ROOT}/bench/*.cpp)
set(found "")
foreach(f ${sources})
  if(f MATCHES "/src/base/format\\.h$")
    continue()
  endif()
  file(STRINGS ${f} lines REGEX "fmt::(s|f)?printf[ \t]*\\(")
  foreach(line ${lines})
    string(APPEND found "${f}: ${line}\n")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "unchecked printf-style formats (use nurv::Sprintf):\n${found}")
endif()
