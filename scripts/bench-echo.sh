#!/usr/bin/env bash
# The 1-byte echo through a remote terminal held by `cat`, for one or more builds side by side: each
# build's server and client, the builds and framings interleaved round by round, so that a change in
# the machine's load touches every one alike. Median and 99th percentile in milliseconds.
#
#   scripts/bench-echo.sh [-r ROUNDS] [-k KEYS] [-f "PADDINGS"] [-c | -p] BUILD_DIR...
#                         (defaults: 5 rounds, 200 keys, framings "LEGACY 1024")
#
# -c counts system calls instead of timing: strace attaches to the client's threads and to the
# server's once the session is up, for the keystrokes only, and prints calls per keystroke by name.
# -p does the same with perf stat: CPU microseconds, context switches, migrations and system calls per
# keystroke. strace slows every call so much that an echo takes longer than the client waits for one
# without sleeping (channel/echo_wait.h): -c shows the calls of a client that always sleeps, -p those of
# the client as it runs.
# Each BUILD_DIR needs nurv, nurv-server, nurv-keys and bench/bench_settings (-DNURV_BUILD_BENCH=ON).
set -u -o pipefail
# shellcheck source=scripts/bench-lib.sh
source "$(dirname "$0")/bench-lib.sh"
export LC_ALL=C

ROUNDS=5
KEYS=200
PADDINGS="LEGACY 1024"
COUNT=""
usage="usage: $0 [-r ROUNDS] [-k KEYS] [-f PADDINGS] [-c | -p] BUILD_DIR..."
while getopts "r:k:f:cph" opt; do
  case $opt in
    r) ROUNDS=$OPTARG ;;
    k) KEYS=$OPTARG ;;
    f) PADDINGS=$OPTARG ;;
    c) COUNT=strace ;;
    p) COUNT=perf ;;
    *) bench_die "$usage" ;;
  esac
done
shift $((OPTIND - 1))
(($# > 0)) || bench_die "$usage"
[[ $ROUNDS =~ ^[1-9][0-9]*$ && $KEYS =~ ^[1-9][0-9]*$ ]] || bench_die "$usage"
command -v python3 >/dev/null || bench_die "python3 is needed"
[[ -z $COUNT ]] || command -v "$COUNT" >/dev/null || bench_die "$COUNT is needed"
BUILDS=()
for b in "$@"; do
  b=$(cd "$b" && pwd) || bench_die "no build directory $b"
  for p in src/app/nurv src/app/nurv-server src/app/nurv-keys bench/bench_settings; do
    [[ -x $b/$p ]] || bench_die "$b/$p is missing"
  done
  BUILDS+=("$b")
done

bench_scratch
TOP=$BENCH_DIR
# One server per build, each in a scratch directory of its own under $TOP.
declare -A PORTS CREDS_OF PIDS
stop_servers() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  BENCH_DIR=$TOP
}
BENCH_CLEANUP_HOOKS+=(stop_servers)
for i in "${!BUILDS[@]}"; do
  b=${BUILDS[$i]}
  BENCH_DIR=$TOP/$i
  mkdir -p "$BENCH_DIR/home"
  NURV_SERVER=$b/src/app/nurv-server NURV_KEYS=$b/src/app/nurv-keys BENCH_SETTINGS=$b/bench/bench_settings
  bench_start_server
  PIDS[$i]=$BENCH_SERVER_PID
  BENCH_SERVER_PID=""
  PORTS[$i]="$KNOCK_PORT $SHELL_PORT"
  CREDS_OF[$i]=$(bench_creds 1)
done
BENCH_DIR=$TOP

# python3 echo.py KEYS SERVER_PID COUNT_FILE -- client...: one round trip in milliseconds per line;
# with a COUNT_FILE ("-" for none) strace counts the calls of the client and the server meanwhile.
cat >"$TOP/echo.py" <<'PY'
import os, signal, subprocess, sys, time
from bench_drive import Output, round_trips, wait_echo
keys, server, count = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
cmd = sys.argv[sys.argv.index("--") + 1:]
p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
out = Output(p, 30.0)
wait_echo(p, out)
tracers = []
if count != "-":
    def tids(pid):
        return [t for t in os.listdir("/proc/%d/task" % pid)]
    tool, prefix = count.split(":", 1)
    for name, pid in (("client", p.pid), ("server", server)):
        if tool == "strace":
            args = ["strace", "-c", "-o", "%s.%s" % (prefix, name)]
        else:
            args = ["perf", "stat", "-x", ",", "-e",
                    "task-clock,context-switches,cpu-migrations,raw_syscalls:sys_enter", "-o",
                    "%s.%s" % (prefix, name)]
        if tool == "perf":
            args += ["-p", str(pid)]  # every thread of the process
        else:
            for t in tids(pid):
                args += ["-p", t]
        tracers.append(subprocess.Popen(args, stderr=subprocess.DEVNULL))
    time.sleep(1.0)  # attached
times = list(round_trips(p, out, keys))
for t in tracers:
    t.send_signal(signal.SIGINT)
    t.wait()
for t in times:
    print("%.3f" % t)
p.kill()
p.wait()
PY

# The server's connection task is a thread of the server process: its calls are counted with the rest
# of the server's threads (idle ones add nothing).
run_echo() { # build-index padding count-file
  local i=$1 pad=$2 knock shell
  read -r knock shell <<<"${PORTS[$i]}"
  bench_next_source
  bench_python "$TOP/echo.py" "$KEYS" "${PIDS[$i]}" "$3" -- "${BUILDS[$i]}/src/app/nurv" -creds "${CREDS_OF[$i]}" \
    -shell bash -source "$BENCH_SRC" -knock-port "$knock" -port "$shell" -padding "$pad" -t 127.0.0.1 cat
}

# Per keystroke, by name, from a `strace -c` summary.
per_key() {
  awk -v keys="$KEYS" '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { name = $NF; calls = $4;
      if (NF == 5) calls = $4; sum += calls; out = out sprintf(" %s %.1f", name, calls / keys) }
    END { printf "%.1f:%s", sum / keys, out }' "$1"
}

# CPU microseconds, context switches, migrations and system calls per keystroke, from `perf stat -x,`.
perf_per_key() {
  awk -F, -v keys="$KEYS" '$3 == "task-clock" { us = $1 * 1000 / keys }
    $3 == "context-switches" { cs = $1 / keys } $3 == "cpu-migrations" { mig = $1 / keys }
    $3 == "raw_syscalls:sys_enter" { sc = $1 / keys }
    END { printf "%.1f us CPU, %.2f switches, %.3f migrations, %.1f system calls", us, cs, mig, sc }' "$1"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# R: every round trip, M: each run's median, by "build|framing".
declare -A R M
echo "== ${#BUILDS[@]} builds, framings $PADDINGS, $ROUNDS rounds of $KEYS keys; load: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= ROUNDS; round++)); do
  for pad in $PADDINGS; do
    for i in "${!BUILDS[@]}"; do
      if [[ -n $COUNT ]]; then
        run_echo "$i" "$pad" "$COUNT:$TOP/count" >/dev/null || bench_die "build $i, $pad: the echo run failed"
        for side in client server; do
          if [[ $COUNT == strace ]]; then
            echo "build $i $pad $side: $(per_key "$TOP/count.$side")"
          else
            echo "build $i $pad $side: $(perf_per_key "$TOP/count.$side")"
          fi
        done
        continue
      fi
      mapfile -t times < <(run_echo "$i" "$pad" -)
      ((${#times[@]} == KEYS)) || bench_die "build $i, $pad: the echo run did not finish"
      R[$i|$pad]="${R[$i|$pad]:-} ${times[*]}"
      M[$i|$pad]="${M[$i|$pad]:-} $(median "${times[@]}")"
    done
  done
done
[[ -n $COUNT ]] && exit 0

# The median and 99th percentile of all round trips, the median of the runs' medians, and in how many
# rounds a build's run was faster than build 0's in the same round.
printf '%-8s %-6s %8s %8s %10s %8s   %s\n' framing build median p99 run-median faster directory
for pad in $PADDINGS; do
  for i in "${!BUILDS[@]}"; do
    read -r -a runs <<<"${M[$i|$pad]}"
    read -r -a base <<<"${M[0|$pad]}"
    faster=0
    for ((r = 0; r < ${#runs[@]}; r++)); do
      awk -v a="${runs[$r]}" -v b="${base[$r]}" 'BEGIN { exit !(a < b) }' && faster=$((faster + 1))
    done
    # shellcheck disable=SC2086
    printf '%s\n' ${R[$i|$pad]} | sort -g | awk -v pad="$pad" -v b="$i" -v dir="${BUILDS[$i]}" \
      -v rm="$(median "${runs[@]}")" -v f="$( ((i == 0)) && echo - || echo "$faster/${#runs[@]}")" \
      '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
         k = int(NR * 0.99 + 0.5); if (k < 1) k = 1;
         printf "%-8s %-6s %8.3f %8.3f %10.3f %8s   %s\n", pad, b, m, v[k], rm, f, dir }'
  done
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
