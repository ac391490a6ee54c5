# The libraries every layer links against, as targets of our own: nurv::libcrypto, nurv::argon2 and
# nurv::utf8proc. Each names the shared library, unless the program being linked has the property
# NURV_STATIC_LINK set, in which case it names the static archive from the same -dev package instead.
#
# By default every program, the client included, links the system's shared libraries, so that a security
# update of libcrypto, libargon2, libutf8proc or libstdc++ reaches it without a rebuild. The static client
# (-DNURV_STATIC_CLIENT=ON) is for a machine that lacks those libraries, or for scripts that open many
# connections in a row: a third of a dynamically linked client's CPU goes to the dynamic loader, and
# linked from the archives, with libstdc++ and libgcc static too, it starts in half the time. Its price:
# it must be rebuilt for every such update.
#
# fmt (nurv::fmt) is its headers only, and its compiled part is built into nurv_base
# (src/base/fmt_compiled.cpp): Debian ships no libfmt.a, and libfmt.so would bring libstdc++.so back into
# a program that has its own copy of libstdc++ linked in (two copies must never be mixed in one process).
#
# nurv_link_statically(<target>) sets the property when NURV_STATIC_CLIENT is on, the build has no
# sanitizer (their run-time libraries expect the shared libstdc++) and every archive exists; otherwise
# the program stays dynamically linked, with a note at configure time.

option(NURV_STATIC_CLIENT "Link the client (nurv) with the static archives of its libraries" OFF)

# The archive beside a shared library: /usr/lib/<arch>/libx.so[.N] -> /usr/lib/<arch>/libx.a.
function(nurv_archive_of out shared)
  string(REGEX REPLACE "\\.so(\\.[0-9.]+)?$" ".a" archive "${shared}")
  if(archive STREQUAL shared OR NOT EXISTS "${archive}")
    set(archive "")
  endif()
  set(${out} "${archive}" PARENT_SCOPE)
endfunction()

# The full path of the shared library of a pkg-config module (its <prefix>_LINK_LIBRARIES), by name.
function(nurv_pkg_library out prefix name)
  set(found "")
  foreach(lib ${${prefix}_LINK_LIBRARIES})
    get_filename_component(file "${lib}" NAME)
    if(file MATCHES "^lib${name}\\.")
      set(found "${lib}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

get_target_property(NURV_LIBCRYPTO_SO OpenSSL::Crypto IMPORTED_LOCATION)
if(NOT NURV_LIBCRYPTO_SO)
  set(NURV_LIBCRYPTO_SO "${OPENSSL_CRYPTO_LIBRARY}")
endif()
nurv_archive_of(NURV_LIBCRYPTO_A "${NURV_LIBCRYPTO_SO}")
nurv_pkg_library(NURV_ARGON2_SO ARGON2 argon2)
nurv_archive_of(NURV_ARGON2_A "${NURV_ARGON2_SO}")
nurv_pkg_library(NURV_UTF8PROC_SO UTF8PROC utf8proc)
nurv_archive_of(NURV_UTF8PROC_A "${NURV_UTF8PROC_SO}")

set(NURV_STATIC_MISSING "")
foreach(lib LIBCRYPTO:libcrypto ARGON2:libargon2 UTF8PROC:libutf8proc)
  string(REPLACE ":" ";" lib ${lib})
  list(GET lib 0 var)
  list(GET lib 1 name)
  if(NOT NURV_${var}_A)
    list(APPEND NURV_STATIC_MISSING ${name}.a)
  endif()
endforeach()

set(NURV_STATIC_LINK_AVAILABLE OFF)
if(NOT NURV_STATIC_CLIENT)
  # as asked
elseif(NURV_SANITIZE)
  message(STATUS "nurv: the client is linked dynamically in a sanitizer build")
elseif(NURV_STATIC_MISSING)
  message(STATUS "nurv: no static archive for ${NURV_STATIC_MISSING}: the client is linked dynamically")
else()
  set(NURV_STATIC_LINK_AVAILABLE ON)
endif()

set(NURV_STATIC_IF "$<BOOL:$<TARGET_PROPERTY:NURV_STATIC_LINK>>")

add_library(nurv_dep_libcrypto INTERFACE)
add_library(nurv::libcrypto ALIAS nurv_dep_libcrypto)
target_link_libraries(nurv_dep_libcrypto INTERFACE
  "$<IF:${NURV_STATIC_IF},${NURV_LIBCRYPTO_A};Threads::Threads;${CMAKE_DL_LIBS},OpenSSL::Crypto>")
target_include_directories(nurv_dep_libcrypto INTERFACE ${OPENSSL_INCLUDE_DIR})

add_library(nurv_dep_argon2 INTERFACE)
add_library(nurv::argon2 ALIAS nurv_dep_argon2)
target_link_libraries(nurv_dep_argon2 INTERFACE
  "$<IF:${NURV_STATIC_IF},${NURV_ARGON2_A};Threads::Threads;rt,PkgConfig::ARGON2>")
target_include_directories(nurv_dep_argon2 INTERFACE ${ARGON2_INCLUDE_DIRS})

add_library(nurv_dep_utf8proc INTERFACE)
add_library(nurv::utf8proc ALIAS nurv_dep_utf8proc)
target_link_libraries(nurv_dep_utf8proc INTERFACE "$<IF:${NURV_STATIC_IF},${NURV_UTF8PROC_A},PkgConfig::UTF8PROC>")
target_include_directories(nurv_dep_utf8proc INTERFACE ${UTF8PROC_INCLUDE_DIRS})

add_library(nurv_dep_fmt INTERFACE)
add_library(nurv::fmt ALIAS nurv_dep_fmt)
target_include_directories(nurv_dep_fmt INTERFACE $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)

function(nurv_link_statically target)
  if(NURV_STATIC_LINK_AVAILABLE)
    set_target_properties(${target} PROPERTIES NURV_STATIC_LINK ON)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
