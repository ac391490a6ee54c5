#!/usr/bin/env bash
# Server memory per idle session, for each shell with and without a terminal and each framing: SESSIONS
# sessions of one kind are opened and left waiting for their user (the client's input is a FIFO held
# open), and after a few quiet seconds the growth of the server process's anonymous proportional set
# size (heap, stacks, written pages: what the sessions themselves hold) is divided by their number. The
# kinds: bash on a terminal (the client's -t), bash reading its commands from the client's input (-T),
# and the embedded shell the same two ways (its line editor waiting, or its lines read from the input).
#
#   scripts/bench-idle-memory.sh [-n SESSIONS] [-f "PADDINGS"] [-k "KINDS"]
#                                (defaults: 10 sessions, framings "LEGACY 1024 16384",
#                                kinds "bash:tty bash:pipes wuzo:tty wuzo:pipes")
#
# Uses build-bench (or $NURV_BUILD_DIR), brought up to date first. Other programs on the machine do not
# change the figure (only the server's anonymous pages count), but a busy machine makes it noisier.
set -u -o pipefail
# shellcheck source=scripts/bench-lib.sh
source "$(dirname "$0")/bench-lib.sh"
export LC_ALL=C

SESSIONS=10
PADDINGS="LEGACY 1024 16384"
KINDS="bash:tty bash:pipes wuzo:tty wuzo:pipes"
usage="usage: $0 [-n SESSIONS] [-f PADDINGS] [-k KINDS]"
while getopts "n:f:k:h" opt; do
  case $opt in
    n) SESSIONS=$OPTARG ;;
    f) PADDINGS=$OPTARG ;;
    k) KINDS=$OPTARG ;;
    *) bench_die "$usage" ;;
  esac
done
[[ $SESSIONS =~ ^[1-9][0-9]*$ ]] || bench_die "$usage"
for kind in $KINDS; do
  [[ $kind =~ ^(bash|wuzo):(tty|pipes)$ ]] || bench_die "unknown kind $kind"
done

bench_build
bench_scratch
bench_start_server
CREDS=$(bench_creds 1)

anon_kib() { awk '/^Pss_Anon:/ { print $2 }' "/proc/$BENCH_SERVER_PID/smaps_rollup"; }

# Prints the KiB per session of one kind at one framing.
idle_kib() {
  local shell=${1%%:*} tty=${1##*:} padding=$2 before after i pids=()
  sleep 2
  before=$(anon_kib)
  for ((i = 0; i < SESSIONS; i++)); do
    mkfifo "$BENCH_DIR/idle-$i"
    (sleep 600 >"$BENCH_DIR/idle-$i") &
    pids+=($!)
    bench_next_source
    "$NURV" -creds "$CREDS" -shell "$shell" -source "$BENCH_SRC" -knock-port "$KNOCK_PORT" -port "$SHELL_PORT" \
      -padding "$padding" "$([[ $tty == tty ]] && echo -t || echo -T)" 127.0.0.1 \
      <"$BENCH_DIR/idle-$i" >/dev/null 2>&1 &
    pids+=($!)
  done
  sleep 4
  after=$(anon_kib)
  kill "${pids[@]}" 2>/dev/null
  wait "${pids[@]}" 2>/dev/null
  rm -f "$BENCH_DIR"/idle-*
  echo $(((after - before) / SESSIONS))
}

# The user's first session derives its keys; the memory that takes goes back to the system a while
# after the last derivation, so the figures start once that has happened.
bench_next_source
"$NURV" -creds "$CREDS" -shell bash -source "$BENCH_SRC" -knock-port "$KNOCK_PORT" -port "$SHELL_PORT" \
  -T 127.0.0.1 echo ready </dev/null >"$BENCH_DIR/first.out" 2>&1 || bench_die "the first session failed: $(tail -3 "$BENCH_DIR/first.out")"
sleep 35

# The first sessions of a run also grow the heap's arenas for good: a round that is not counted.
first_kind=${KINDS%% *}
first_padding=${PADDINGS%% *}
idle_kib "$first_kind" "$first_padding" >/dev/null

echo "== $SESSIONS idle sessions per kind and framing; server anonymous Pss per session (KiB)"
echo "== load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s' kind
for padding in $PADDINGS; do printf '%10s' "$padding"; done
echo
for kind in $KINDS; do
  printf '%-12s' "$kind"
  for padding in $PADDINGS; do printf '%10s' "$(idle_kib "$kind" "$padding")"; done
  echo
done
