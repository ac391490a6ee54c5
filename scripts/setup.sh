#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need. Safe to run again: it only asks apt
# for what is missing, and refreshes the package index at most once.
set -euo pipefail

packages=(
  g++ cmake make pkg-config git rsync
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev libargon2-dev libutf8proc-dev nlohmann-json3-dev libfmt-dev
  libtss2-dev swtpm swtpm-tools tpm2-tools valgrind
  bash procps iproute2 tmux netbase systemd groff-base man-db less vim
  libpam0g-dev libpam-modules libpam-runtime passwd login util-linux
  clang-16 libclang-rt-16-dev libfuzzer-16-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
