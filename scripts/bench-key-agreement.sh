#!/usr/bin/env bash
# Time from starting nurv to the first shell byte with the signed key agreement (the default: fresh
# knock, KEX2), with the unsigned one (a credential file without the server's keys: KEX1) and without
# key agreement (-compat: static knock and keys), in one run against one real nurv-server over
# loopback, taking the three in turn so that all see the same machine load.
#
#   scripts/bench-key-agreement.sh [RUNS]        (RUNS per case, default 20)
#
# One user whose knock words and session keys the server has cached already (later connections),
# each run from a fresh loopback address; the differences of the medians are what the signatures and
# the key agreement add to a connection.
set -u -o pipefail
# shellcheck source=scripts/bench-lib.sh
source "$(dirname "$0")/bench-lib.sh"
export LC_ALL=C

RUNS=${1:-20}
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || bench_die "usage: $0 [RUNS]"

bench_build
bench_scratch
bench_start_server
echo "== nurv-server on knock port $KNOCK_PORT, shell port $SHELL_PORT; $RUNS runs per case"
CREDS=$(bench_creds 1)
# The same user's file as an earlier nurv-keys wrote it: without the server's keys, so nurv speaks KEX1.
UNPINNED=$BENCH_DIR/creds/1-unpinned
python3 - "$CREDS" "$UNPINNED" <<'PY' || bench_die "cannot write $UNPINNED"
import json, os, sys
doc = json.load(open(sys.argv[1]))
doc.pop("server_ed25519_public", None)
doc.pop("server_dilithium5_public", None)
fd = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
os.write(fd, json.dumps(doc, indent=2).encode())
os.close(fd)
PY

# The server process's own CPU time so far (user + system, all its threads, not its shells), in clock
# ticks.
TICK_MS=$(awk -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", 1000 / hz }')
server_ticks() {
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$BENCH_SERVER_PID/stat"
}

# One session up to its first shell byte, with extra nurv options "$@": sets FIRST_MS.
measure_first_byte() {
  local t0 t1 ch pid out
  bench_next_source
  t0=$EPOCHREALTIME
  local creds=$CREDS
  if [[ ${1:-} == -unpinned ]]; then
    creds=$UNPINNED
    shift
  fi
  # -t: a terminal (and so its welcome) although the input is not one.
  coproc NV { exec "$NURV" -q -t -creds "$creds" -shell bash -source "$BENCH_SRC" -knock-port "$KNOCK_PORT" \
    -port "$SHELL_PORT" "$@" 127.0.0.1 </dev/null 2>>"$BENCH_DIR/nurv.err"; }
  pid=$NV_PID
  exec {out}<&"${NV[0]}"
  if ! IFS= read -r -N1 -t 30 -u "$out" ch; then
    kill "$pid" 2>/dev/null
    tail -3 "$BENCH_DIR/nurv.err" >&2
    bench_die "no output from nurv ($BENCH_SRC)"
  fi
  t1=$EPOCHREALTIME
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  exec {out}<&-
  FIRST_MS=$(bench_ms "$t0" "$t1")
}

measure_first_byte           # derives the user's words and keys
measure_first_byte -unpinned
measure_first_byte -compat
declare -a signed agreed static
cpu_signed=0 cpu_agreed=0 cpu_static=0
for ((i = 0; i < RUNS; i++)); do
  c0=$(server_ticks)
  measure_first_byte
  signed+=("$FIRST_MS")
  c1=$(server_ticks)
  measure_first_byte -unpinned
  agreed+=("$FIRST_MS")
  c2=$(server_ticks)
  measure_first_byte -compat
  static+=("$FIRST_MS")
  c3=$(server_ticks)
  cpu_signed=$((cpu_signed + c1 - c0))
  cpu_agreed=$((cpu_agreed + c2 - c1))
  cpu_static=$((cpu_static + c3 - c2))
done

row() {
  local label=$1
  shift
  read -r mn md mean mx <<<"$(bench_stats "$@")"
  printf '%-44s %8s %8s %8s %8s\n' "$label" "$mn" "$md" "$mean" "$mx"
}
echo
printf '%-44s %8s %8s %8s %8s\n' "milliseconds to first byte ($RUNS runs each)" min median mean max
row "signed key agreement, fresh knock (KEX2)" "${signed[@]}"
row "unsigned key agreement, fresh knock (KEX1)" "${agreed[@]}"
row "static keys and knock (-compat)" "${static[@]}"
k2=$(bench_median "${signed[@]}")
a=$(bench_median "${agreed[@]}")
s=$(bench_median "${static[@]}")
awk -v k2="$k2" -v a="$a" -v s="$s" 'BEGIN {
  printf "\nthe server signatures add (median KEX2 - KEX1): %.2f ms\n", k2 - a
  printf "key agreement adds (median KEX1 - static):     %.2f ms\n", a - s
}'
# Clock ticks are coarse (10 ms at 100 Hz): the figures sharpen with more runs.
awk -v t="$TICK_MS" -v n="$RUNS" -v k2="$cpu_signed" -v a="$cpu_agreed" -v s="$cpu_static" 'BEGIN {
  printf "\nserver CPU per connection (whole session, its shell not counted; %d runs):\n", n
  printf "  KEX2 %.2f ms, KEX1 %.2f ms, static %.2f ms; KEX2 - KEX1: %.2f ms\n", k2 * t / n, a * t / n, s * t / n,
    (k2 - a) * t / n
}'
