#!/usr/bin/env bash
# Bulk transfer through a remote command without a terminal, nurv beside OpenSSH on the same machine in
# the same run (default 256 MiB):
#   out:  nurv host cat FILE > /dev/null              beside  ssh host cat FILE > /dev/null
#   in:   cat FILE | nurv host 'cat > /dev/null'      beside  cat FILE | ssh host 'cat > /dev/null'
#
#   scripts/bench-command-vs-ssh.sh [RUNS [SIZE_MIB]]      (default 3 runs per case, 256 MiB)
#
# nurv runs with LEGACY framing and with padding 16384 and 1024; ssh with chacha20-poly1305 (the sshd
# of bench-lib.sh). Each case also runs with an empty file; "net" throughput takes that median
# (connection set-up) off the wall time. The ratios are nurv over ssh on net throughput.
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

BIG=$BENCH_DIR/big.bin
EMPTY=$BENCH_DIR/empty.bin
echo "== writing a $SIZE_MIB MiB file"
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$BIG"
: >"$EMPTY"
SIZE=$(stat -c %s "$BIG")

bench_start_server
CREDS=$(bench_creds 1)
bench_start_sshd

# One transfer: kind (nurv:PADDING or ssh), direction (out or in), file.
run_one() {
  local kind=${1%%:*} padding=${1#*:} dir=$2 file=$3 remote in=/dev/null
  if [[ $dir == out ]]; then
    remote="cat $file"
  else
    remote="cat > /dev/null"
    in=$file
  fi
  if [[ $kind == nurv ]]; then
    bench_next_source
    "$NURV" -creds "$CREDS" -shell bash -source "$BENCH_SRC" -knock-port "$KNOCK_PORT" -port "$SHELL_PORT" \
      -padding "$padding" 127.0.0.1 "$remote" <"$in" >"$OUT" 2>>"$BENCH_DIR/nurv.err"
  else
    ssh "${SSH_OPTS[@]}" root@127.0.0.1 "$remote" <"$in" >"$OUT" 2>>"$S/ssh.err"
  fi
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Sets NETMBS and prints the case's line.
run_case() {
  local c=$1 dir=$2 i t0 t1 wall base
  local -a big=() empty=()
  OUT=$BENCH_DIR/check.out
  run_one "$c" "$dir" "$BIG" || bench_die "$c $dir failed"
  if [[ $dir == out ]]; then
    cmp -s "$OUT" "$BIG" || bench_die "$c $dir: the output differs from the file"
  fi
  rm -f "$OUT"
  OUT=/dev/null
  for ((i = 0; i < RUNS; i++)); do
    t0=$EPOCHREALTIME
    run_one "$c" "$dir" "$EMPTY" || bench_die "$c $dir failed"
    t1=$EPOCHREALTIME
    empty+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    t0=$EPOCHREALTIME
    run_one "$c" "$dir" "$BIG" || bench_die "$c $dir failed"
    t1=$EPOCHREALTIME
    big+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
  done
  wall=$(median "${big[@]}")
  base=$(median "${empty[@]}")
  read -r mbs NETMBS <<<"$(awk -v n="$SIZE" -v w="$wall" -v b="$base" \
    'BEGIN { printf "%.1f %.1f", n / w / 1e6, n / (w - b) / 1e6 }')"
  printf '%-24s %4s %9.3f %9.3f %9s %9s   %s\n' "$c" "$dir" "$wall" "$base" "$mbs" "$NETMBS" \
    "$(printf '%.3f ' "${big[@]}")"
}

echo "== nurv-server shell port $SHELL_PORT; sshd port $SSH_PORT; $RUNS runs per case, $SIZE bytes"
OUT=/dev/null
run_one nurv:LEGACY out "$EMPTY" || bench_die "nurv warm-up failed (see $BENCH_DIR/nurv.err)"
echo
printf '%-24s %4s %9s %9s %9s %9s   %s\n' "case (medians)" "dir" "wall s" "set-up s" "MB/s" "net MB/s" "runs (s)"
declare -A NET
for dir in out in; do
  for c in nurv:LEGACY nurv:16384 nurv:1024 ssh; do
    run_case "$c" "$dir"
    NET[$c:$dir]=$NETMBS
  done
done
echo
for dir in out in; do
  for c in nurv:LEGACY nurv:16384 nurv:1024; do
    awk -v a="${NET[$c:$dir]}" -v s="${NET[ssh:$dir]}" -v l="$c" -v d="$dir" \
      'BEGIN { printf "%-24s %4s nurv/ssh %.2f\n", l, d, a / s }'
  done
done
echo "goal: nurv:LEGACY at least 1.20 times ssh (chacha20-poly1305) in both directions"
