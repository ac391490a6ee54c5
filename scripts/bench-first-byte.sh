#!/usr/bin/env bash
# Time from starting the nurv client to the first byte of the shell on its standard output, and to the
# output of a first command, against a real nurv-server over loopback.
#
#   scripts/bench-first-byte.sh [RUNS]        (RUNS per case, default 10)
#
# Cases, each run from a fresh loopback address:
#   knock, first of a user      the client up to its knock reply (the shell port is a closed one, so the
#                               client stops right after the knock); the server derives the user's
#                               knock words (Argon2id, 64 MiB) and, beside them, the session keys
#   knock, words cached         the same users again
#   first connection            users never seen: knock-word and session-key derivation
#   first connection, words     users who knocked before (the knock cases): words and session keys
#     cached                    were derived then
#   later connection            one user over and over: both cached
# A session's figures are "first byte" (the welcome text) and "command" (the shell has run
# `echo $((6*7))READY` sent on the input and its output arrived); after that the client is stopped.
set -u -o pipefail
# shellcheck source=scripts/bench-lib.sh
source "$(dirname "$0")/bench-lib.sh"
export LC_ALL=C

RUNS=${1:-10}
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || bench_die "usage: $0 [RUNS]"

bench_build
bench_scratch
bench_start_server
READY_IN=$BENCH_DIR/ready.in
printf 'echo $((6*7))READY\n' >"$READY_IN"
echo "== nurv-server on knock port $KNOCK_PORT, shell port $SHELL_PORT; $RUNS runs per case"

# One session for credential file $1: sets FIRST_MS and READY_MS.
measure_session() {
  local creds=$1 t0 t1 t2 ch pid out
  bench_next_source
  t0=$EPOCHREALTIME
  coproc NV { exec "$NURV" -creds "$creds" -shell bash -source "$BENCH_SRC" -knock-port "$KNOCK_PORT" \
    -port "$SHELL_PORT" 127.0.0.1 <"$READY_IN" 2>>"$BENCH_DIR/nurv.err"; }
  pid=$NV_PID
  exec {out}<&"${NV[0]}"
  if ! IFS= read -r -N1 -t 30 -u "$out" ch; then
    kill "$pid" 2>/dev/null
    tail -3 "$BENCH_DIR/nurv.err" >&2
    bench_die "no output from nurv ($BENCH_SRC)"
  fi
  t1=$EPOCHREALTIME
  if ! timeout 30 grep -q -m1 42READY <&"$out"; then
    kill "$pid" 2>/dev/null
    bench_die "the shell did not run the command ($BENCH_SRC)"
  fi
  t2=$EPOCHREALTIME
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  exec {out}<&-
  FIRST_MS=$(bench_ms "$t0" "$t1")
  READY_MS=$(bench_ms "$t0" "$t2")
}

# The client up to its knock reply for credential file $1 (port 1 is closed, so it stops at the dial
# that follows an accepted knock): sets KNOCK_MS.
measure_knock() {
  local creds=$1 t0 t1 err
  bench_next_source
  t0=$EPOCHREALTIME
  err=$("$NURV" -creds "$creds" -shell bash -source "$BENCH_SRC" -knock-port "$KNOCK_PORT" -port 1 \
    127.0.0.1 </dev/null 2>&1 >/dev/null)
  t1=$EPOCHREALTIME
  [[ $err == *"127.0.0.1:1 from $BENCH_SRC"*"refused"* ]] || bench_die "knock not accepted: $err"
  KNOCK_MS=$(bench_ms "$t0" "$t1")
}

# The client start and a refused dial to a closed knock port: the fixed cost in every figure.
measure_start() {
  local creds=$1 t0 t1
  bench_next_source
  t0=$EPOCHREALTIME
  "$NURV" -creds "$creds" -shell bash -source "$BENCH_SRC" -knock-port 1 -port 1 127.0.0.1 \
    </dev/null >/dev/null 2>&1
  t1=$EPOCHREALTIME
  START_MS=$(bench_ms "$t0" "$t1")
}

# Credential files: users 1..RUNS for the knock cases (and then their first connections), users
# RUNS+1..2*RUNS for cold first connections, user 999 for later connections.
echo "== writing credential files"
declare -a CREDS
for ((u = 1; u <= 2 * RUNS; u++)); do CREDS[u]=$(bench_creds "$u"); done
LATER=$(bench_creds 999)

declare -a start knock_cold knock_warm first_cold first_keys later_first later_ready
declare -a cold_ready keys_ready
for ((i = 0; i < RUNS; i++)); do
  measure_start "$LATER"
  start+=("$START_MS")
done
for ((u = 1; u <= RUNS; u++)); do
  measure_knock "${CREDS[u]}"
  knock_cold+=("$KNOCK_MS")
done
for ((u = 1; u <= RUNS; u++)); do
  measure_knock "${CREDS[u]}"
  knock_warm+=("$KNOCK_MS")
done
for ((u = RUNS + 1; u <= 2 * RUNS; u++)); do
  measure_session "${CREDS[u]}"
  first_cold+=("$FIRST_MS")
  cold_ready+=("$READY_MS")
done
for ((u = 1; u <= RUNS; u++)); do
  measure_session "${CREDS[u]}"
  first_keys+=("$FIRST_MS")
  keys_ready+=("$READY_MS")
done
measure_session "$LATER"  # derives user 999's words and keys
for ((i = 0; i < RUNS; i++)); do
  measure_session "$LATER"
  later_first+=("$FIRST_MS")
  later_ready+=("$READY_MS")
done

row() {
  local label=$1
  shift
  read -r mn md mean mx <<<"$(bench_stats "$@")"
  printf '%-44s %8s %8s %8s %8s\n' "$label" "$mn" "$md" "$mean" "$mx"
}
echo
printf '%-44s %8s %8s %8s %8s\n' "milliseconds ($RUNS runs each)" min median mean max
row "client start, refused dial" "${start[@]}"
row "knock, first of a user (derives words)" "${knock_cold[@]}"
row "knock, words cached" "${knock_warm[@]}"
row "first connection: first byte" "${first_cold[@]}"
row "first connection: command output" "${cold_ready[@]}"
row "first connection, words cached: first byte" "${first_keys[@]}"
row "first connection, words cached: command" "${keys_ready[@]}"
row "later connection: first byte" "${later_first[@]}"
row "later connection: command output" "${later_ready[@]}"
echo
kc=$(bench_median "${knock_cold[@]}")
kw=$(bench_median "${knock_warm[@]}")
fc=$(bench_median "${first_cold[@]}")
fk=$(bench_median "${first_keys[@]}")
lf=$(bench_median "${later_first[@]}")
awk -v kc="$kc" -v kw="$kw" -v fc="$fc" -v fk="$fk" -v lf="$lf" 'BEGIN {
  printf "knock-word derivation on a first knock (median difference):   %.1f ms\n", kc - kw
  printf "first connection after an earlier knock over a later one:     %.1f ms\n", fk - lf
  printf "first connection over a later one, first byte (median diff.): %.1f ms\n", fc - lf
}'
