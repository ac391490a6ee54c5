#!/usr/bin/env bash
# Load figures of a real nurv-server over loopback:
#   knocks per second with 200 clients knocking at once,
#   memory per idle pre-login connection (server RSS with 500 idle knock-port connections),
#   a later session's first byte while 500 idle connections are held,
#   the time from SIGTERM to exit with 2000 idle connections open.
#
#   scripts/bench-load.sh [KNOCKS]        (KNOCKS in the parallel run, default 400)
set -u -o pipefail
# shellcheck source=scripts/bench-lib.sh
source "$(dirname "$0")/bench-lib.sh"
export LC_ALL=C

KNOCKS=${1:-400}
[[ $KNOCKS =~ ^[1-9][0-9]*$ ]] || bench_die "usage: $0 [KNOCKS]"
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"

bench_build
bench_scratch
bench_start_server
echo "== nurv-server on knock port $KNOCK_PORT, shell port $SHELL_PORT (descriptor limit $(ulimit -n))"

# Holds N idle TCP connections to a port until its standard input closes; prints "ready N" first.
HOLD=$BENCH_DIR/hold.py
cat >"$HOLD" <<'PY'
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
held = []
for i in range(n):
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    held.append(s)
print("ready", len(held), flush=True)
sys.stdin.read()
PY

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$BENCH_SERVER_PID/status"; }

# One knock from a fresh source address for credential file $1 (the shell port is closed, so the client
# stops after the knock reply).
knock_once() {
  "$NURV" -creds "$1" -shell bash -source "$2" -knock-port "$KNOCK_PORT" -port 1 127.0.0.1 </dev/null 2>&1 |
    grep -q "refused" && echo ok
}
export -f knock_once
export NURV KNOCK_PORT

CREDS=$(bench_creds 7)
knock_once "$CREDS" 127.9.0.1 >/dev/null # the user's knock words are derived once, outside the figure
t0=$EPOCHREALTIME
ok=$(for ((i = 0; i < KNOCKS; i++)); do echo "127.8.$((i / 250)).$((i % 250 + 1))"; done |
  xargs -P 200 -I{} bash -c 'knock_once "$0" {}' "$CREDS" | grep -c ok)
t1=$EPOCHREALTIME
echo "knocks accepted:                 $ok of $KNOCKS"
awk -v n="$ok" -v a="$t0" -v b="$t1" 'BEGIN { printf "knocks per second (200 at once): %.0f\n", n / (b - a) }'

# Idle pre-login connections: memory, and a session beside them.
base=$(rss_kib)
coproc HOLDER { exec python3 "$HOLD" "$KNOCK_PORT" 500; }
read -r _ held <&"${HOLDER[0]}"
sleep 0.5
with=$(rss_kib)
awk -v a="$base" -v b="$with" -v n="$held" \
  'BEGIN { printf "memory per idle pre-login connection: %.1f KiB (RSS %d -> %d KiB, %d held)\n", (b - a) / n, a, b, n }'
bench_next_source
READY_IN=$BENCH_DIR/ready.in
printf 'echo $((6*7))READY\n' >"$READY_IN"
t0=$EPOCHREALTIME
if timeout 30 "$NURV" -creds "$CREDS" -shell bash -source "$BENCH_SRC" -knock-port "$KNOCK_PORT" \
  -port "$SHELL_PORT" 127.0.0.1 <"$READY_IN" 2>>"$BENCH_DIR/nurv.err" | grep -q -m1 42READY; then
  t1=$EPOCHREALTIME
  echo "session with $held idle connections held: command output after $(bench_ms "$t0" "$t1") ms"
else
  echo "session with $held idle connections held: FAILED"
fi
exec {HOLDER[1]}>&-
wait "$HOLDER_PID" 2>/dev/null

# SIGTERM with 2000 idle connections.
coproc HOLDER2 { exec python3 "$HOLD" "$KNOCK_PORT" 2000; }
read -r _ held <&"${HOLDER2[0]}"
sleep 1
t0=$EPOCHREALTIME
kill -TERM "$BENCH_SERVER_PID"
wait "$BENCH_SERVER_PID" 2>/dev/null
t1=$EPOCHREALTIME
BENCH_SERVER_PID=""
echo "SIGTERM to exit with $held idle connections: $(bench_ms "$t0" "$t1") ms"
exec {HOLDER2[1]}>&-
