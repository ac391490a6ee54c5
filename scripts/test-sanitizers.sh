#!/usr/bin/env bash
# Builds the suite with AddressSanitizer + UndefinedBehaviorSanitizer (or ThreadSanitizer with
# "thread" as the first argument) in its own build directory and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
kind=${1:-address,undefined}
dir=build-san-${kind//,/-}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DNURV_WERROR=ON -DNURV_SANITIZE="$kind"
cmake --build "$dir" -j "$(nproc)"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
