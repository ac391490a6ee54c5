#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and UndefinedBehaviorSanitizer in
# build-fuzz, and runs each for the given number of seconds (default 30) over its seeds in
# fuzz/corpus/<name>/.
#
#   scripts/fuzz.sh [seconds] [target ...]      e.g. scripts/fuzz.sh 60 settings knock_lines
#
# Inputs that add coverage collect in build-fuzz/corpus/<name>/ (kept between runs); crashes, hangs
# and leaks are written to build-fuzz/findings/<name>/ and make the script fail. Replay one with
#   build-fuzz/fuzz/fuzz_<name> build-fuzz/findings/<name>/crash-...
# (NURV_FUZZ_LOGS=1 shows the program's log lines). NURV_FUZZ_SEED=N starts every target's mutations
# from seed N, so that a run over a fresh build-fuzz/ can be repeated; without it each run explores anew.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

seconds=${1:-30}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # Every harness in fuzz/, by its file name.
  for f in fuzz/*_fuzz.cpp; do
    t=${f#fuzz/}
    targets+=("${t%_fuzz.cpp}")
  done
fi

# clang 14 cannot compile the project: libstdc++ 12 offers std::expected only to compilers announcing
# C++20 concepts in full (__cpp_concepts >= 202002L), and clang 14 lacks the language support behind
# that. clang 16 has it but still announces the older value, so the build raises the macro itself.
# scripts/setup.sh installs clang-16, its runtime and libFuzzer.
clang_version=16

dir=build-fuzz
CC="clang-$clang_version" CXX="clang++-$clang_version" cmake -S . -B "$dir" -DNURV_WERROR=ON \
  -DNURV_BUILD_FUZZ=ON -DNURV_BUILD_TESTS=OFF -DNURV_SANITIZE=address,undefined \
  "-DCMAKE_CXX_FLAGS=-Wno-macro-redefined -D__cpp_concepts=202002L" > /dev/null
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

# Undefined behaviour stops the run like a crash, so that the input is kept.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}
export ASAN_OPTIONS=detect_leaks=1:${ASAN_OPTIONS:-}

failed=()
for t in "${targets[@]}"; do
  work="$dir/corpus/$t"
  findings="$dir/findings/$t"
  mkdir -p "$work" "$findings"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$findings/")
  [ -n "${NURV_FUZZ_SEED:-}" ] && args+=(-seed="$NURV_FUZZ_SEED")
  # One message frame may be 1 MiB long; nothing may ask for much more than that at once.
  [ "$t" = channel_frames ] && args+=(-malloc_limit_mb=16 -max_len=65536)
  [ "$t" = knock_lines ] && args+=(-max_len=8192)
  [ "$t" = key_agreement ] && args+=(-max_len=8192)
  case $t in
    knock_lines) args+=(-dict=fuzz/dict/knock.dict) ;;
    channel_frames | handshake_reply | key_agreement | host_config | key_decoder) ;;
    *) args+=(-dict=fuzz/dict/json.dict) ;;
  esac
  echo "=== fuzz_$t for ${seconds}s"
  log="$dir/findings/$t.log"
  if "$dir/fuzz/fuzz_$t" "${args[@]}" "$work" "fuzz/corpus/$t" > "$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::average_exec_per_sec' "$log" || true
  else
    echo "fuzz_$t FAILED (log: $log)"
    grep -E 'ERROR|fuzz check failed|runtime error|Test unit written' "$log" | head -5 || true
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "findings in: ${failed[*]}"
  exit 1
fi
echo "all ${#targets[@]} fuzz targets ran ${seconds}s without findings"
