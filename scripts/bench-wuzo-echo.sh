#!/usr/bin/env bash
# Keystroke echo and idle memory of the embedded shell beside the bash shell, in one run.
#
#   scripts/bench-wuzo-echo.sh [KEYS [SESSIONS]]      (default 200 keys, 20 idle sessions)
#
# Echo: nurv runs with padding 1024; one printable key at a time is written to its input and the time
# until that key's echo appears on its output is taken (WUZO echoes in the server; bash's echo comes
# from the terminal of the bash process). Min, median, mean and max in milliseconds.
# Memory: SESSIONS idle sessions of each shell are opened; the server's resident memory (VmRSS) before
# and after, divided by SESSIONS, is the server's cost per session; for bash the resident memory of
# the bash processes it started is added as well.
set -u -o pipefail
# shellcheck source=scripts/bench-lib.sh
source "$(dirname "$0")/bench-lib.sh"
export LC_ALL=C

KEYS=${1:-200}
SESSIONS=${2:-20}
[[ $KEYS =~ ^[1-9][0-9]*$ && $SESSIONS =~ ^[1-9][0-9]*$ ]] || bench_die "usage: $0 [KEYS [SESSIONS]]"
command -v python3 >/dev/null || bench_die "python3 is needed"

bench_build
bench_scratch
bench_start_server
CREDS=$(bench_creds 1)

# python3 echo.py SHELL KEYS -- nurv args...: prints one round trip in milliseconds per line.
cat >"$BENCH_DIR/echo.py" <<'PY'
import subprocess, sys, time
from bench_drive import Output
shell, keys = sys.argv[1], int(sys.argv[2])
args = sys.argv[sys.argv.index("--") + 1:]
p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
out = Output(p, 20.0, "nurv ended")
# Wait for the shell to be ready: a marker command's output.
p.stdin.write(b"echo ready-$((6*7))\r" if shell == "bash" else b"echo ready-$USER\r")
out.wait_for(lambda s: b"ready-42" in s or (shell != "bash" and s.count(b"ready-") >= 2))
time.sleep(0.3)
for i in range(keys):
    key = b"abcdefghijklmnopqrstuvwxyz"[i % 26:i % 26 + 1]
    mark = len(out.seen)
    t0 = time.perf_counter()
    p.stdin.write(key)
    out.wait_for(lambda s: key in s[mark:])
    print("%.3f" % ((time.perf_counter() - t0) * 1000))
    if i % 50 == 49:
        p.stdin.write(b"\x03")
        time.sleep(0.1)
p.stdin.write(b"\x03")
time.sleep(0.1)
p.stdin.write(b"exit\r")
p.wait(timeout=20)
PY

echo_case() {
  bench_next_source
  mapfile -t times < <(bench_python "$BENCH_DIR/echo.py" "$1" "$KEYS" -- "$NURV" -creds "$CREDS" -shell "$1" \
    -source "$BENCH_SRC" -knock-port "$KNOCK_PORT" -port "$SHELL_PORT" -padding 1024 127.0.0.1)
  ((${#times[@]} == KEYS)) || bench_die "echo run for $1 did not finish"
  read -r mn md me mx <<<"$(bench_stats "${times[@]}")"
  printf '%-6s keystroke echo (ms): min %s  median %s  mean %s  max %s  (%d keys)\n' "$1" "$mn" "$md" "$me" "$mx" "$KEYS"
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
children_rss_kib() {
  local sum=0 pid
  for pid in $(pgrep -P "$1"); do sum=$((sum + $(rss_kib "$pid"))); done
  echo "$sum"
}

memory_case() {
  local shell=$1 before after kids i pids=()
  sleep 1
  before=$(rss_kib "$BENCH_SERVER_PID")
  for ((i = 0; i < SESSIONS; i++)); do
    bench_next_source
    mkfifo "$BENCH_DIR/idle-$shell-$i"
    # The FIFO is held open by a sleeper so that nurv's input never ends while the session idles.
    (sleep 600 >"$BENCH_DIR/idle-$shell-$i") &
    pids+=($!)
    "$NURV" -creds "$CREDS" -shell "$shell" -source "$BENCH_SRC" -knock-port "$KNOCK_PORT" \
      -port "$SHELL_PORT" 127.0.0.1 <"$BENCH_DIR/idle-$shell-$i" >/dev/null 2>&1 &
    pids+=($!)
  done
  sleep 3
  after=$(rss_kib "$BENCH_SERVER_PID")
  kids=$(children_rss_kib "$BENCH_SERVER_PID")
  kill "${pids[@]}" 2>/dev/null
  wait "${pids[@]}" 2>/dev/null
  awk -v b="$before" -v a="$after" -v k="$kids" -v n="$SESSIONS" -v s="$shell" 'BEGIN {
    printf "%-6s idle session memory: server %.0f KiB per session", s, (a - b) / n
    if (k > 0) printf ", with its shell processes %.0f KiB per session", (a - b + k) / n
    printf "  (%d sessions)\n", n }'
}

echo "== keystroke echo round trip, padding 1024"
echo_case wuzo
echo_case bash
echo "== server memory per idle session"
memory_case wuzo
sleep 2
memory_case bash
