#!/usr/bin/env bash
# Start-up time of nurv-server with the master mnemonic sealed to a TPM (a swtpm simulator that the
# script starts on a Unix-domain socket) beside the same with hidden shares: a first start (derivation,
# then sealing or splitting) and a restart (unsealing or rebuilding from the shares). The time is from
# launching the server to its "SSH server listening on" line; each server is stopped right after.
#
#   scripts/bench-tpm-start.sh [RUNS]        (RUNS per case, default 5)
#
# Prints "min median mean max" in milliseconds per case. Needs swtpm (Debian package swtpm).
set -u -o pipefail
# shellcheck source=scripts/bench-lib.sh
source "$(dirname "$0")/bench-lib.sh"
export LC_ALL=C

RUNS=${1:-5}
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || bench_die "usage: $0 [RUNS]"
command -v swtpm >/dev/null || bench_die "swtpm is not installed (Debian package swtpm)"

bench_build
bench_scratch

SWTPM_PID=""
stop_swtpm() {
  [[ -n $SWTPM_PID ]] || return 0
  kill -TERM "$SWTPM_PID" 2>/dev/null
  wait "$SWTPM_PID" 2>/dev/null
  SWTPM_PID=""
}
BENCH_CLEANUP_HOOKS+=(stop_swtpm)
mkdir -p "$BENCH_DIR/tpm"
TPM_SOCK=$BENCH_DIR/tpm/sock
(trap - EXIT INT TERM; exec swtpm socket --tpm2 --tpmstate dir="$BENCH_DIR/tpm" --flags not-need-init,startup-clear \
  --server type=unixio,path="$TPM_SOCK" --ctrl type=unixio,path="$TPM_SOCK.ctrl" \
  --log file="$BENCH_DIR/tpm/swtpm.log") &
SWTPM_PID=$!
for ((i = 0; i < 200; i++)); do
  [[ -S $TPM_SOCK ]] && break
  sleep 0.02
done
[[ -S $TPM_SOCK ]] || bench_die "swtpm did not start"

"$BENCH_SETTINGS" "$BENCH_DIR/etc/settings.json" >/dev/null || bench_die "cannot write settings"

# Starts the server on config dir $1 with its output in $1.$2.out/.err (further options after those),
# waits until it listens, stops it; sets START_MS.
measure_start() {
  local dir=$1 log=$1.$2 t0 t1 pid i
  shift 2
  rm -f "$log.err"
  t0=$EPOCHREALTIME
  (
    trap - EXIT INT TERM # the script's clean-up is not this child's
    cd "$BENCH_DIR" && exec env HOME="$BENCH_DIR/home" "$NURV_SERVER" -index "$BENCH_INDEX" \
      -config etc/settings.json -config-dir "$dir" "$@" </dev/null >"$log.out" 2>"$log.err"
  ) &
  pid=$!
  BENCH_SERVER_PID=$pid
  for ((i = 0; i < 6000; i++)); do
    grep -q "SSH server listening on" "$log.err" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { tail -3 "$log.err" >&2; bench_die "nurv-server stopped in $dir"; }
    sleep 0.005
  done
  t1=$EPOCHREALTIME
  bench_stop_server
  START_MS=$(bench_ms "$t0" "$t1")
}

declare -A FIGURES
for mode in shares tpm; do
  first=() again=()
  for ((r = 1; r <= RUNS; r++)); do
    dir=$BENCH_DIR/$mode-$r
    mkdir -p "$dir"
    chmod 700 "$dir"
    if [[ $mode == tpm ]]; then
      printf '{"tpm": {"enabled": true, "device_path": "%s", "password": "bench", "pcr_selection": [7]}}' \
        "$TPM_SOCK" >"$dir/settings.json"
      chmod 600 "$dir/settings.json"
    fi
    measure_start "$dir" first -secret "benchmark master secret" -passphrase bench
    first+=("$START_MS")
    measure_start "$dir" again
    again+=("$START_MS")
    grep -q "Successfully unsealed master mnemonic from TPM\|Reconstructed identity from hidden Shamir" \
      "$dir.again.err" || bench_die "the restart in $dir did not reload the identity"
  done
  FIGURES[$mode-first]=$(bench_stats "${first[@]}")
  FIGURES[$mode-again]=$(bench_stats "${again[@]}")
done

echo "== start-up until listening, ms ($RUNS runs each): min median mean max"
printf '%-28s %s\n' "first start, shares" "${FIGURES[shares-first]}"
printf '%-28s %s\n' "first start, TPM (swtpm)" "${FIGURES[tpm-first]}"
printf '%-28s %s\n' "restart, shares" "${FIGURES[shares-again]}"
printf '%-28s %s\n' "restart, TPM (swtpm)" "${FIGURES[tpm-again]}"
