#!/usr/bin/env bash
# Cross-builds everything for 64-bit ARM Linux (aarch64-linux-gnu) and runs the whole test suite under
# qemu-aarch64 user-mode emulation. Installs what it needs first, like setup.sh: the cross compiler, the
# :arm64 multiarch -dev packages, qemu-user and an arm64 bash for the shell tests. Builds the host's own
# client as well, so that an end-to-end test has the arm64 server serve it.
#
#   ./scripts/cross-arm64.sh [ctest arguments...]     (build directory: build-arm64; jobs: NURV_JOBS or nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

arch=arm64
triplet=aarch64-linux-gnu
packages=(
  g++-12-${triplet} qemu-user
  libssl-dev:${arch} libargon2-dev:${arch} libutf8proc-dev:${arch} libfmt-dev:${arch}
  libtss2-dev:${arch} libgtest-dev:${arch} libgmock-dev:${arch} libtinfo6:${arch}
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
  fi
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

build=build-${arch}
jobs=${NURV_JOBS:-$(nproc)}
mkdir -p "$build"

# bash is Multi-Arch: foreign, so installing bash:arm64 would replace the host's own bash: its package
# is unpacked into the build directory instead, and the shell tests run it under qemu.
sysroot_bash=$PWD/$build/arm64-bash
if [ ! -x "$sysroot_bash/bin/bash" ]; then
  rm -rf "$build/arm64-bash.tmp" && mkdir -p "$build/arm64-bash.tmp"
  (cd "$build/arm64-bash.tmp" && apt-get download -q "bash:${arch}")
  dpkg-deb -x "$build"/arm64-bash.tmp/bash_*_${arch}.deb "$build/arm64-bash.tmp/root"
  rm -rf "$sysroot_bash" && mv "$build/arm64-bash.tmp/root" "$sysroot_bash"
  rm -rf "$build/arm64-bash.tmp"
fi

# The host's client (the same build as test.sh's), which an end-to-end test runs against the arm64 server.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNURV_WERROR=ON -DNURV_BUILD_TESTS=ON >/dev/null
cmake --build build -j "$jobs" --target nurv

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/${triplet}.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNURV_WERROR=ON -DNURV_BUILD_TESTS=ON -DNURV_TEST_HOST_CLIENT="$PWD/build/src/app/nurv" \
  -DNURV_TEST_BASH="$sysroot_bash/bin/bash"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
