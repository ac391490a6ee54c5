# Cross build for 64-bit ARM Linux with Debian's cross compiler and the multiarch (:arm64) libraries;
# scripts/cross-arm64.sh installs both. Programs and tests run under qemu-aarch64 (user mode), so ctest
# works without any binfmt registration.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(NURV_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${NURV_CROSS_TRIPLET}-gcc-12)
set(CMAKE_CXX_COMPILER ${NURV_CROSS_TRIPLET}-g++-12)
# Finds the multiarch libraries and CMake packages under /usr/lib/aarch64-linux-gnu, never the host's.
set(CMAKE_LIBRARY_ARCHITECTURE ${NURV_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${NURV_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config must read the arm64 .pc files only (the host's would hand back x86-64 libraries).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${NURV_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Programs run against the multiarch arm64 C library (libc6:arm64, as on an arm64 Debian machine), so
# the emulator's prefix is the root. The cross compiler's own copy under /usr/aarch64-linux-gnu is for
# linking only: run from there (-L /usr/aarch64-linux-gnu), thread creation hangs under qemu 7.2.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-${CMAKE_SYSTEM_PROCESSOR} -L /)
