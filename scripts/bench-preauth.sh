#!/usr/bin/env bash
# Knock latency of a real nurv-server beside idle connections before login from many loopback addresses
# (a benchmark, not a test): for each count of idle connections, 100 knocks one after another and 400
# from 20 parallel clients, with their latency percentiles and the server's memory and descriptors.
#
#   scripts/bench-preauth.sh [IDLE_COUNTS...]     (default 0 400 4000)
set -u -o pipefail
# shellcheck source=scripts/bench-lib.sh
source "$(dirname "$0")/bench-lib.sh"
export LC_ALL=C

COUNTS=("$@")
((${#COUNTS[@]} > 0)) || COUNTS=(0 400 4000)
for n in "${COUNTS[@]}"; do [[ $n =~ ^[0-9]+$ ]] || bench_die "usage: $0 [IDLE_COUNTS...]"; done
ulimit -n "$(ulimit -Hn)"

bench_build
cmake --build "$BENCH_BUILD" -j"${NURV_BUILD_JOBS:-4}" --target load_driver >/dev/null || bench_die "build failed"
bench_scratch
bench_start_server
echo "== nurv-server on knock port $KNOCK_PORT; $(grep -o 'Descriptor limit: .*' "$BENCH_DIR/server.err")"
CREDS=""
for u in 1 2 3 4; do CREDS+="${CREDS:+,}$(bench_creds $u)"; done
DRIVER=$BENCH_BUILD/bench/load_driver
"$DRIVER" -knock-port "$KNOCK_PORT" -creds "$CREDS" -knockers 4 -knocks 4 >/dev/null # knock words, once

for n in "${COUNTS[@]}"; do
  echo "== beside $n idle connections (one per address)"
  "$DRIVER" -knock-port "$KNOCK_PORT" -creds "$CREDS" -server-pid "$BENCH_SERVER_PID" -idle "$n" \
    -knockers 1 -knocks 100 | grep -E "^(idle|per idle|with the idle|knock)" | sed 's/^/  sequential: /'
  "$DRIVER" -knock-port "$KNOCK_PORT" -creds "$CREDS" -server-pid "$BENCH_SERVER_PID" -idle "$n" \
    -knockers 20 -knocks 400 | grep -E "^knock" | sed 's/^/  20 parallel: /'
done
