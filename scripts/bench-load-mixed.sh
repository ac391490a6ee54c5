#!/usr/bin/env bash
# One run of a real nurv-server under mixed load over loopback (a benchmark, not a test), all at once:
#   SESSIONS interactive bash sessions, each typing a command about once a second and timing its output;
#   IDLE idle connections before login, one per source address;
#   KNOCKS knocks from 200 parallel clients (knocks per second and their latency);
#   then a SIGTERM under all of it.
# Prints latency percentiles, memory and descriptors per connection and per session, and checks that
# every SESSION_START has its SESSION_END and that nurv-audit verifies the chain.
#
#   scripts/bench-load-mixed.sh [SESSIONS [IDLE [KNOCKS [SECONDS]]]]   (default 1000 5000 2000 30)
set -u -o pipefail
# shellcheck source=scripts/bench-lib.sh
source "$(dirname "$0")/bench-lib.sh"
export LC_ALL=C

SESSIONS=${1:-1000}
IDLE=${2:-5000}
KNOCKS=${3:-2000}
RUN_SECONDS=${4:-30}
for v in "$SESSIONS" "$IDLE" "$KNOCKS" "$RUN_SECONDS"; do
  [[ $v =~ ^[0-9]+$ ]] || bench_die "usage: $0 [SESSIONS [IDLE [KNOCKS [SECONDS]]]]"
done
# Raised for the server too (it takes its hard limit); as root beyond the usual hard limit.
ulimit -n 200000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) >= 3 * IDLE + 8 * SESSIONS + 1000)) ||
  echo "warning: descriptor limit $(ulimit -n) may be too small for this load"

bench_build
cmake --build "$BENCH_BUILD" -j"${NURV_BUILD_JOBS:-4}" --target load_driver nurv-audit >/dev/null ||
  bench_die "build failed"
bench_scratch
# The server closes an idle knock connection 10 seconds after it took it; the driver dials a new one for
# each, so that the count holds for the whole run.
bench_start_server
echo "== nurv-server on knock port $KNOCK_PORT, shell port $SHELL_PORT; $(grep -o 'Descriptor limit: .*' "$BENCH_DIR/server.err")"

CREDS=""
for u in 1 2 3 4 5 6 7 8; do CREDS+="${CREDS:+,}$(bench_creds $u)"; done
# Each user's knock words are derived once, outside the figures.
"$BENCH_BUILD/bench/load_driver" -knock-port "$KNOCK_PORT" -shell-port "$SHELL_PORT" -creds "$CREDS" \
  -knockers 8 -knocks 8 >/dev/null

echo "== $SESSIONS sessions, $IDLE idle connections, $KNOCKS knocks from 200 clients, $RUN_SECONDS s, SIGTERM"
timeout 900 "$BENCH_BUILD/bench/load_driver" -knock-port "$KNOCK_PORT" -shell-port "$SHELL_PORT" \
  -creds "$CREDS" -server-pid "$BENCH_SERVER_PID" -idle "$IDLE" -sessions "$SESSIONS" -knockers 200 \
  -knocks "$KNOCKS" -seconds "$RUN_SECONDS" -sigterm
wait "$BENCH_SERVER_PID" 2>/dev/null
echo "server exit status: $?"
BENCH_SERVER_PID=""
grep -c "Closed .* connection(s) from addresses over their bound" "$BENCH_DIR/server.err" |
  sed 's/^/log lines about shed connections: /'

echo "== audit"
python3 - "$BENCH_DIR/log/nurv/audit.chain" <<'PY'
import json, sys
starts, ends = {}, {}
for line in open(sys.argv[1]):
    e = json.loads(line)["entry"]
    kind, sid = e.get("event_type"), e.get("fields", {}).get("sessionID") or e.get("session_id")
    if kind == "SESSION_START":
        starts[sid] = starts.get(sid, 0) + 1
    elif kind == "SESSION_END":
        ends[sid] = ends.get(sid, 0) + 1
unmatched = sum(1 for k in starts if ends.get(k, 0) != starts[k]) + sum(1 for k in ends if k not in starts)
print(f"SESSION_START {sum(starts.values())}, SESSION_END {sum(ends.values())}, unmatched {unmatched}")
PY
"$BENCH_BUILD/src/app/nurv-audit" "$BENCH_DIR/log/nurv" | tail -1
