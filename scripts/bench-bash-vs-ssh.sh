#!/usr/bin/env bash
# Bulk output through the bash relay of nurv beside OpenSSH on the same machine in the same run: `cat`
# of a large file (default 256 MiB) with the client's output going to /dev/null.
#
#   scripts/bench-bash-vs-ssh.sh [RUNS [SIZE_MIB]]      (default 3 runs per case, 256 MiB)
#
# nurv runs with padding 1024 (the default), 16384 and LEGACY; its input is the line
# "cat FILE; exit", which the shell on the server's terminal runs. OpenSSH runs an sshd of its own as
# root on a free loopback port (temporary host key, a key pair made for the run, nothing read from
# ~/.ssh, HOME set to an empty directory as for nurv's shells) with the same AEAD as nurv
# (chacha20-poly1305), once with a terminal (ssh -tt, like nurv, whose shells always have one) and
# once without. openssh-server and openssh-client are installed with apt when missing.
#
# Each case is also run with an empty file; "net" throughput takes that median (connection set-up,
# shell start) off the wall time. The ratios are nurv over ssh -tt and over ssh, on net throughput.
set -u -o pipefail
# shellcheck source=scripts/bench-lib.sh
source "$(dirname "$0")/bench-lib.sh"
export LC_ALL=C

RUNS=${1:-3}
SIZE_MIB=${2:-256}
[[ $RUNS =~ ^[1-9][0-9]*$ && $SIZE_MIB =~ ^[1-9][0-9]*$ ]] || bench_die "usage: $0 [RUNS [SIZE_MIB]]"

bench_install_openssh
bench_build
bench_scratch

BIG=$BENCH_DIR/big.txt
EMPTY=$BENCH_DIR/empty.txt
echo "== writing a $SIZE_MIB MiB text file (base64 lines of 76 characters)"
head -c $((SIZE_MIB * 786432)) /dev/urandom | base64 -w 76 | head -c $((SIZE_MIB * 1048576)) >"$BIG"
: >"$EMPTY"
SIZE=$(stat -c %s "$BIG")
NEWLINES=$(tr -cd '\n' <"$BIG" | wc -c)

# --- nurv ---
bench_start_server
CREDS=$(bench_creds 1)
printf 'cat %s; exit\n' "$BIG" >"$BENCH_DIR/big.in"
printf 'cat %s; exit\n' "$EMPTY" >"$BENCH_DIR/empty.in"

# nurv with padding $1 and input file $2, output to $3.
run_nurv() {
  bench_next_source
  "$NURV" -creds "$CREDS" -shell bash -source "$BENCH_SRC" -knock-port "$KNOCK_PORT" -port "$SHELL_PORT" \
    -padding "$1" 127.0.0.1 <"$2" >"$3" 2>>"$BENCH_DIR/nurv.err"
}

# --- OpenSSH ---
bench_start_sshd

# ssh with a terminal (-tt) or without, running cat of file $2, output to $3.
run_ssh() {
  local tty=()
  [[ $1 == tty ]] && tty=(-tt)
  ssh "${tty[@]}" "${SSH_OPTS[@]}" root@127.0.0.1 "cat $2" </dev/null >"$3" 2>>"$S/ssh.err"
}

echo "== nurv-server knock port $KNOCK_PORT, shell port $SHELL_PORT; sshd port $SSH_PORT;" \
  "$RUNS runs per case, $SIZE bytes"
run_nurv 1024 "$BENCH_DIR/empty.in" /dev/null || bench_die "nurv warm-up failed (see $BENCH_DIR/nurv.err)"

# Runs case $1 (nurv:PADDING, ssh:tty, ssh:notty) once into a byte counter to check that everything
# arrived, then RUNS times with the empty and the big file. Sets WALL (median seconds, big file) and
# BASE (median seconds, empty file), BEST (fastest big-file run).
run_case() {
  local kind=${1%%:*} arg=${1#*:} i t0 t1 bytes want
  local -a big=() empty=()
  run_one() {  # file, output
    if [[ $kind == nurv ]]; then
      local in=$BENCH_DIR/empty.in
      [[ $1 == "$BIG" ]] && in=$BENCH_DIR/big.in
      run_nurv "$arg" "$in" "$2"
    else
      run_ssh "$arg" "$1" "$2"
    fi
  }
  run_one "$BIG" "$BENCH_DIR/check.out" || bench_die "$1 failed"
  bytes=$(stat -c %s "$BENCH_DIR/check.out")
  want=$SIZE
  # A terminal turns every newline into CR LF.
  [[ $kind == nurv || $arg == tty ]] && want=$((SIZE + NEWLINES))
  ((bytes >= want)) || bench_die "$1: only $bytes of $want bytes arrived"
  rm -f "$BENCH_DIR/check.out"
  for ((i = 0; i < RUNS; i++)); do
    t0=$EPOCHREALTIME
    run_one "$EMPTY" /dev/null || bench_die "$1 failed"
    t1=$EPOCHREALTIME
    empty+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    t0=$EPOCHREALTIME
    run_one "$BIG" /dev/null || bench_die "$1 failed"
    t1=$EPOCHREALTIME
    big+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
  done
  WALL=$(printf '%s\n' "${big[@]}" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  BASE=$(printf '%s\n' "${empty[@]}" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  BEST=$(printf '%s\n' "${big[@]}" | sort -g | head -1)
  ALL_RUNS=$(printf '%.3f ' "${big[@]}")
}

declare -A NET
CASES=("nurv:1024" "nurv:16384" "nurv:LEGACY" "ssh:tty" "ssh:notty")
declare -A LABEL=([nurv:1024]="nurv -padding 1024" [nurv:16384]="nurv -padding 16384"
  [nurv:LEGACY]="nurv -padding LEGACY" [ssh:tty]="ssh -tt (terminal)" [ssh:notty]="ssh (no terminal)")
echo
printf '%-22s %9s %9s %9s %9s %9s   %s\n' "case (medians)" "wall s" "set-up s" "MB/s" "net MB/s" \
  "best MB/s" "runs (s)"
for c in "${CASES[@]}"; do
  run_case "$c"
  read -r mbs net best <<<"$(awk -v n="$SIZE" -v w="$WALL" -v b="$BASE" -v f="$BEST" \
    'BEGIN { printf "%.1f %.1f %.1f", n / w / 1e6, n / (w - b) / 1e6, n / f / 1e6 }')"
  NET[$c]=$net
  printf '%-22s %9.3f %9.3f %9s %9s %9s   %s\n' "${LABEL[$c]}" "$WALL" "$BASE" "$mbs" "$net" "$best" "$ALL_RUNS"
done
echo
for c in nurv:1024 nurv:16384 nurv:LEGACY; do
  awk -v a="${NET[$c]}" -v t="${NET[ssh:tty]}" -v p="${NET[ssh:notty]}" -v l="${LABEL[$c]}" \
    'BEGIN { printf "%-22s nurv/ssh -tt %.2f   nurv/ssh %.2f\n", l, a / t, a / p }'
done
