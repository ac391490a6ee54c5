#!/usr/bin/env bash
# nurv beside OpenSSH's sshd and Dropbear on this machine, in one run, over loopback, the cases
# interleaved round by round so that a change in the machine's load touches every peer alike:
#
#   start to prompt      a first connection of a user (nurv: a user never seen, so the server derives
#                        its knock words and session keys) and a later connection: milliseconds from
#                        starting the client to the shell's prompt, and to the output of a first command
#   echo                 one byte to a remote terminal that `cat` holds and its echo back (the path of a
#                        keystroke in any program that reads the terminal): median and 99th percentile
#                        in milliseconds
#   bulk                 `cat FILE` through a remote terminal (a text file) and without one
#                        (`nurv host cat FILE`, a binary file), output to /dev/null: MB/s after the
#                        set-up time (the same command on an empty file) is taken off, and the client's
#                        CPU time per 256 MiB; and the text file through a remote terminal with the
#                        client's input and output on a local terminal (a pseudo-terminal the driver
#                        reads), as a user watching it sees it. Whether what came out is the file is
#                        printed for the run without a terminal (byte for byte) and for the one to a
#                        local terminal (byte for byte once the remote terminal's CR LF is LF again)
#   idle memory          SESSIONS idle interactive sessions, taken once nurv-server has given back the
#                        memory of its last key derivation (30 s after it): proportional set size (Pss)
#                        of the server's whole process tree (server, per-connection processes, shells)
#                        per session, and
#                        its anonymous part (heaps, stacks, written pages). A shared library's pages are
#                        divided among every process that maps them, the clients on this machine and
#                        unrelated programs included, so the whole Pss moves with what else runs: a
#                        client linked with the server's shared libcrypto and libstdc++ takes most of
#                        their pages off the server's figure while it runs, a static one takes none. The
#                        anonymous part is what the sessions themselves add. Both again for the
#                        server's own processes alone (without the shells).
#
#   scripts/bench-vs-ssh.sh [-r ROUNDS] [-s SIZE_MIB] [-k KEYS] [-n SESSIONS] [-p PEERS]
#                           (defaults: 3 rounds, 64 MiB, 200 keys, 10 sessions, every peer: a few
#                           minutes; PEERS is a space-separated subset such as "nurv:16384 dropbear")
#
# Peers: nurv with the legacy framing and padded chunks of 1024 (the default) and 16384 bytes; sshd and
# Dropbear (installed with apt when missing), both as root on free loopback ports with temporary host
# keys, a key pair made for the run and an empty home for the login, reached with the OpenSSH client and
# chacha20-poly1305@openssh.com, the AEAD nurv uses. Dropbear runs in a mount namespace of its own in
# which the scratch home is bind-mounted on /root, because it reads the login's authorized keys from
# the home directory only. Needs root (as the other ssh benches), python3 and unshare.
set -u -o pipefail
# shellcheck source=scripts/bench-lib.sh
source "$(dirname "$0")/bench-lib.sh"
export LC_ALL=C

ROUNDS=3
SIZE_MIB=64
KEYS=200
SESSIONS=10
PEERS=(nurv:LEGACY nurv:1024 nurv:16384 sshd dropbear)
USAGE="usage: $0 [-r ROUNDS] [-s SIZE_MIB] [-k KEYS] [-n SESSIONS] [-p PEERS]"
while getopts "r:s:k:n:p:h" opt; do
  case $opt in
    r) ROUNDS=$OPTARG ;;
    s) SIZE_MIB=$OPTARG ;;
    k) KEYS=$OPTARG ;;
    n) SESSIONS=$OPTARG ;;
    p) read -r -a PEERS <<<"$OPTARG" ;;
    *) bench_die "$USAGE" ;;
  esac
done
for v in "$ROUNDS" "$SIZE_MIB" "$KEYS" "$SESSIONS"; do
  [[ $v =~ ^[1-9][0-9]*$ ]] || bench_die "$USAGE"
done
((${#PEERS[@]} > 0)) || bench_die "$USAGE"
for peer in "${PEERS[@]}"; do
  [[ $peer =~ ^(nurv:(LEGACY|[0-9]+)|sshd|dropbear)$ ]] || bench_die "unknown peer $peer"
done
command -v python3 >/dev/null || bench_die "python3 is needed"
command -v unshare >/dev/null || bench_die "unshare (util-linux) is needed"
((EUID == 0)) || bench_die "run as root: sshd and Dropbear log in as root"

bench_install_openssh
if ! command -v dropbear >/dev/null || ! command -v dropbearkey >/dev/null; then
  echo "== installing dropbear-bin"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q dropbear-bin >/dev/null ||
    { apt-get update -q >/dev/null && apt-get install -y -q dropbear-bin >/dev/null; } ||
    bench_die "cannot install Dropbear"
fi
DROPBEAR=$(command -v dropbear)
bench_build
bench_scratch

echo "== writing the files ($SIZE_MIB MiB each)"
BIN=$BENCH_DIR/big.bin
TXT=$BENCH_DIR/big.txt
EMPTY=$BENCH_DIR/empty
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$BIN"
head -c $((SIZE_MIB * 786432)) /dev/urandom | base64 -w 76 | head -c $((SIZE_MIB * 1048576)) >"$TXT"
: >"$EMPTY"
SIZE=$((SIZE_MIB * 1048576))

# nurv's sessions run as root, whose home is /root: as for Dropbear, the scratch home is bind-mounted
# there in a mount namespace of the server's own, so that its shells read no personal rc file either.
# Every server's login records (nurv's, sshd's and Dropbear's alike) go to empty utmp and wtmp files of
# the run (as on a freshly booted system), so that neither the login figures depend on how long this
# machine's files have grown (PAM and the records read utmp entry by entry) nor the runs add to them;
# NURV_BENCH_SYSTEM_UTMP=1 keeps the system's for all three.
: >"$BENCH_DIR/utmp"
: >"$BENCH_DIR/wtmp"
LOGIN_RECORDS_WRAP=()
# shellcheck disable=SC2016 # the inner shell expands its own arguments
[[ -n ${NURV_BENCH_SYSTEM_UTMP:-} ]] || LOGIN_RECORDS_WRAP=(unshare -m sh -c 'mount --make-rprivate / &&
  for f in /var/run/utmp:utmp /var/log/wtmp:wtmp; do
    [ ! -e "${f%%:*}" ] || mount --bind "$0/${f#*:}" "${f%%:*}" || exit 1
  done && exec "$@"' "$BENCH_DIR")
# shellcheck disable=SC2016 # the inner shell expands its own arguments
BENCH_SERVER_WRAP=("${LOGIN_RECORDS_WRAP[@]}" unshare -m sh -c 'mount --make-rprivate / &&
  mount --bind "$0" /root && exec "$@"' "$BENCH_DIR/home")
bench_start_server
CREDS=$(bench_creds 1)
BENCH_SSHD_WRAP=("${LOGIN_RECORDS_WRAP[@]}")
bench_start_sshd

# Dropbear with its own host key, the sshd's user key, and the scratch home as /root.
DB_PORT=$("$BENCH_SETTINGS" -free-port) || bench_die "no free port"
D=$BENCH_DIR/dropbear
mkdir -p "$D/root/.ssh"
chmod 700 "$D/root" "$D/root/.ssh"
dropbearkey -t ed25519 -f "$D/host_key" >/dev/null 2>&1 || bench_die "dropbearkey failed"
cp "$S/user_key.pub" "$D/root/.ssh/authorized_keys"
chmod 600 "$D/root/.ssh/authorized_keys"
DROPBEAR_PID=""
stop_dropbear() {
  [[ -n $DROPBEAR_PID ]] || return 0
  kill -TERM "$DROPBEAR_PID" 2>/dev/null
  wait "$DROPBEAR_PID" 2>/dev/null
  DROPBEAR_PID=""
}
BENCH_CLEANUP_HOOKS+=(stop_dropbear)
# unshare runs the shell in the new namespace in its own process, which becomes Dropbear (exec).
# shellcheck disable=SC2016 # the inner shell expands its own arguments
"${LOGIN_RECORDS_WRAP[@]}" unshare -m sh -c 'mount --make-rprivate / && mount --bind "$1" /root && exec "$2" -F -E -s -m -r "$3" \
  -p "127.0.0.1:$4" -P "$5"' sh "$D/root" "$DROPBEAR" "$D/host_key" "$DB_PORT" "$D/pid" 2>"$D/err" &
DROPBEAR_PID=$!
DB_OPTS=("${SSH_OPTS[@]}")
DB_OPTS[3]=$DB_PORT # SSH_OPTS starts with -F /dev/null -p PORT
for ((i = 0; i < 100; i++)); do
  ssh "${DB_OPTS[@]}" root@127.0.0.1 true </dev/null 2>/dev/null && break
  kill -0 "$DROPBEAR_PID" 2>/dev/null || { cat "$D/err" >&2; bench_die "Dropbear did not start"; }
  sleep 0.1
done
((i < 100)) || { tail -5 "$D/err" >&2; bench_die "cannot log in to the test Dropbear"; }

# The timing helper: `prompt` (to the prompt and to a first command's output), `echo` (round trips of
# single bytes to a remote terminal held by `cat`), `run` (wall and the client's CPU seconds).
cat >"$BENCH_DIR/drive.py" <<'PY'
import os, subprocess, sys, time
from bench_drive import Output, round_trips, wait_echo
mode = sys.argv[1]
sep = sys.argv.index("--")
opts, cmd = sys.argv[2:sep], sys.argv[sep + 1:]

def spawn():
    return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            bufsize=0)

def finish(p):
    try:
        p.stdin.close()
        p.wait(timeout=10)
    except Exception:
        p.kill()
        p.wait()

if mode == "prompt":
    t0 = time.perf_counter()
    p = spawn()
    out = Output(p, 30.0)
    out.wait_for(lambda s: b"# " in s or b"$ " in s)
    t1 = time.perf_counter()
    p.stdin.write(b"echo $((6*7))READY\n")
    out.wait_for(lambda s: b"42READY" in s)
    t2 = time.perf_counter()
    p.stdin.write(b"exit\n")
    finish(p)
    print("%.2f %.2f" % ((t1 - t0) * 1000, (t2 - t0) * 1000))
elif mode == "echo":
    keys = int(opts[0])
    p = spawn()
    out = Output(p, 30.0)
    wait_echo(p, out)
    for ms in round_trips(p, out, keys):
        print("%.3f" % ms)
    p.stdin.write(b"\x04")
    p.kill()
    p.wait()
elif mode == "run":
    src, dst = opts
    with open(src, "rb") as i, open(dst, "wb") as o:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdin=i, stdout=o, stderr=subprocess.DEVNULL)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
    if status != 0:
        raise SystemExit("exit status %d" % status)
    print("%.2f %.2f" % (wall * 1000, (ru.ru_utime + ru.ru_stime) * 1000))  # milliseconds
elif mode == "term":
    # The client on a local terminal (both its input and its output); what reaches the terminal goes
    # to dst.
    import pty
    dst, = opts
    master, slave = pty.openpty()
    with open(dst, "wb") as o:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(slave)
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: every holder of the terminal has closed it
                break
            if not chunk:
                break
            o.write(chunk)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
    os.close(master)
    if status != 0:
        raise SystemExit("exit status %d" % status)
    print("%.2f %.2f" % (wall * 1000, (ru.ru_utime + ru.ru_stime) * 1000))
PY

# Sets CMD to the client for peer $1 with terminal choice $2 (tty, notty or login) and the command after.
client_cmd() {
  local peer=$1 tty=$2
  shift 2
  case $peer in
    nurv:*)
      bench_next_source
      CMD=("$NURV" -creds "${USE_CREDS:-$CREDS}" -shell bash -source "$BENCH_SRC" -knock-port "$KNOCK_PORT"
        -port "$SHELL_PORT" -padding "${peer#nurv:}")
      # A login asks for a terminal as ssh -tt does: the driver's input is a pipe.
      [[ $tty == tty || $tty == login ]] && CMD+=(-t)
      [[ $tty == notty ]] && CMD+=(-T)
      CMD+=(127.0.0.1 "$@")
      ;;
    sshd | dropbear)
      if [[ $peer == sshd ]]; then CMD=(ssh "${SSH_OPTS[@]}"); else CMD=(ssh "${DB_OPTS[@]}"); fi
      [[ $tty == tty || $tty == login ]] && CMD+=(-tt)
      [[ $tty == notty ]] && CMD+=(-T)
      CMD+=(root@127.0.0.1 "$@")
      ;;
  esac
}

drive() { bench_python "$BENCH_DIR/drive.py" "$@"; }

# Results, by "case|peer": space-separated numbers.
declare -A R
add() { R[$1|$2]="${R[$1|$2]:-} $3"; }

# A first connection of a nurv user: a fresh user index each time (its credential file made beforehand).
NEXT_USER=100

bulk() { # peer tty file case
  local peer=$1 tty=$2 file=$3 name=$4 empty big
  client_cmd "$peer" "$tty" cat "$EMPTY"
  empty=$(drive run "$EMPTY" /dev/null -- "${CMD[@]}") || bench_die "$peer $name (empty) failed"
  client_cmd "$peer" "$tty" cat "$file"
  big=$(drive run "$EMPTY" /dev/null -- "${CMD[@]}") || bench_die "$peer $name failed"
  add "$name wall" "$peer" "${big% *}"
  add "$name setup" "$peer" "${empty% *}"
  add "$name cpu" "$peer" "${big#* }"
}

# The text file through a remote terminal to a local one: timed as bulk, and whether what the local
# terminal got is the file once CR LF is LF again ("match" or "mismatch" for the run).
bulk_term() { # peer
  local peer=$1 empty big out=$BENCH_DIR/term.out
  client_cmd "$peer" tty cat "$EMPTY"
  empty=$(drive term "$out" -- "${CMD[@]}") || bench_die "$peer terminal (empty) failed"
  client_cmd "$peer" tty cat "$TXT"
  big=$(drive term "$out" -- "${CMD[@]}") || bench_die "$peer terminal failed"
  add "term wall" "$peer" "${big% *}"
  add "term setup" "$peer" "${empty% *}"
  add "term cpu" "$peer" "${big#* }"
  if tr -d '\r' <"$out" | cmp -s - "$TXT"; then add "term match" "$peer" 1; else add "term match" "$peer" 0; fi
  rm -f "$out"
}

# Checks once per peer that a bulk transfer arrives whole: without a terminal byte for byte (the
# result is reported), through one at least every byte (with CR before each LF).
check_bulk() {
  local peer=$1 got want
  client_cmd "$peer" notty cat "$BIN"
  drive run "$EMPTY" "$BENCH_DIR/check.out" -- "${CMD[@]}" >/dev/null || bench_die "$peer: cat failed"
  if cmp -s "$BENCH_DIR/check.out" "$BIN"; then add "nopty match" "$peer" 1; else add "nopty match" "$peer" 0; fi
  client_cmd "$peer" tty cat "$TXT"
  drive run "$EMPTY" "$BENCH_DIR/check.out" -- "${CMD[@]}" >/dev/null || bench_die "$peer: cat -t failed"
  got=$(stat -c %s "$BENCH_DIR/check.out")
  want=$((SIZE + $(tr -cd '\n' <"$TXT" | wc -c))) # a terminal turns every newline into CR LF
  ((got >= want)) || bench_die "$peer: only $got of $want bytes came through the terminal"
  rm -f "$BENCH_DIR/check.out"
}

echo "== nurv-server shell port $SHELL_PORT, sshd port $SSH_PORT, Dropbear port $DB_PORT;" \
  "$ROUNDS rounds, $SIZE_MIB MiB, $KEYS keys, $SESSIONS idle sessions; load: $(cut -d' ' -f1-3 /proc/loadavg)"
for peer in "${PEERS[@]}"; do check_bulk "$peer"; done
# Credential files for the first connections, written before anything is timed.
for ((i = 0; i < ROUNDS * 3; i++)); do bench_creds $((NEXT_USER + i)) >/dev/null; done

for ((round = 1; round <= ROUNDS; round++)); do
  echo "== round $round of $ROUNDS"
  for peer in "${PEERS[@]}"; do
    if [[ $peer == nurv:* ]]; then
      USE_CREDS=$(bench_creds "$NEXT_USER")
      NEXT_USER=$((NEXT_USER + 1))
      client_cmd "$peer" login
      read -r p c <<<"$(drive prompt -- "${CMD[@]}")" || bench_die "$peer: no prompt"
      add "first prompt" "$peer" "$p"
      add "first command" "$peer" "$c"
      LAST_DERIVATION=$SECONDS
      unset USE_CREDS
    fi
    client_cmd "$peer" login
    read -r p c <<<"$(drive prompt -- "${CMD[@]}")" || bench_die "$peer: no prompt"
    add "later prompt" "$peer" "$p"
    add "later command" "$peer" "$c"

    client_cmd "$peer" tty cat
    mapfile -t times < <(drive echo "$KEYS" -- "${CMD[@]}")
    ((${#times[@]} == KEYS)) || bench_die "$peer: the echo run did not finish"
    add echo "$peer" "${times[*]}"

    bulk "$peer" tty "$TXT" "pty"
    bulk "$peer" notty "$BIN" "nopty"
    bulk_term "$peer"
  done
done

# --- idle memory ---
pss_tree_kib() { # "PSS ANON SPSS SANON": the Pss of process $1 and all its descendants and its
  # anonymous part, then the same of the server's own processes among them alone (those running the
  # program that $1 runs: the per-connection processes, not the shells)
  local all=" $1 " grew=1 pid ppid exe
  exe=$(readlink "/proc/$1/exe")
  while ((grew)); do
    grew=0
    while read -r pid ppid; do
      [[ $all == *" $ppid "* && $all != *" $pid "* ]] && all+="$pid " && grew=1
    done < <(ps -e -o pid=,ppid=)
  done
  local sum=0 anon=0 ssum=0 sanon=0 out v a
  for pid in $all; do
    # Nothing from a process that has gone since the listing.
    out=$(awk '/^Pss:/ { p = $2 } /^Pss_Anon:/ { a = $2 } END { if (p != "") print p, (a == "" ? "-" : a) }' \
      "/proc/$pid/smaps_rollup" 2>/dev/null)
    [[ -n $out ]] || continue
    read -r v a <<<"$out"
    sum=$((sum + v))
    # An older kernel's smaps_rollup has no Pss_Anon: then no anonymous figure at all.
    if [[ $a == - || $anon == - ]]; then anon=-; else anon=$((anon + a)); fi
    if [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == "$exe" ]]; then
      ssum=$((ssum + v))
      if [[ $a == - || $sanon == - ]]; then sanon=-; else sanon=$((sanon + a)); fi
    fi
  done
  echo "$sum $anon $ssum $sanon"
}

idle_memory() {
  local peer=$1 root=$2 before after before_anon after_anon i pids=()
  local sbefore safter sbefore_anon safter_anon
  sleep 1
  read -r before before_anon sbefore sbefore_anon <<<"$(pss_tree_kib "$root")"
  for ((i = 0; i < SESSIONS; i++)); do
    mkfifo "$BENCH_DIR/idle-$i"
    # The FIFO is held open by a sleeper so that the client's input never ends while the session idles.
    (sleep 600 >"$BENCH_DIR/idle-$i") &
    pids+=($!)
    client_cmd "$peer" login
    "${CMD[@]}" <"$BENCH_DIR/idle-$i" >/dev/null 2>&1 &
    pids+=($!)
  done
  sleep 3
  read -r after after_anon safter safter_anon <<<"$(pss_tree_kib "$root")"
  kill "${pids[@]}" 2>/dev/null
  wait "${pids[@]}" 2>/dev/null
  rm -f "$BENCH_DIR"/idle-*
  add "idle KiB" "$peer" "$(((after - before) / SESSIONS))"
  [[ $before_anon == - || $after_anon == - ]] || add "idle anon KiB" "$peer" "$(((after_anon - before_anon) / SESSIONS))"
  add "idle server KiB" "$peer" "$(((safter - sbefore) / SESSIONS))"
  [[ $sbefore_anon == - || $safter_anon == - ]] ||
    add "idle server anon KiB" "$peer" "$(((safter_anon - sbefore_anon) / SESSIONS))"
}
echo "== idle sessions"
# nurv-server gives the memory of its key derivations back 30 s after the last one: the idle figures
# are taken once that has happened, so that it does not fall between their two readings.
if [[ -n ${LAST_DERIVATION:-} ]] && ((SECONDS - LAST_DERIVATION < 32)); then
  sleep $((32 - (SECONDS - LAST_DERIVATION)))
fi
for peer in "${PEERS[@]}"; do
  case $peer in
    nurv:*) idle_memory "$peer" "$BENCH_SERVER_PID" ;;
    sshd) idle_memory "$peer" "$SSHD_PID" ;;
    dropbear) idle_memory "$peer" "$DROPBEAR_PID" ;;
  esac
  sleep 1
done

# --- report ---
# Two decimals, or PREC of them.
median() { printf '%s\n' "$@" | sort -g | awk -v f="%.${PREC:-2}f" '{ v[NR] = $1 } END { printf f, (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
p99() { printf '%s\n' "$@" | sort -g | awk -v f="%.${PREC:-2}f" '{ v[NR] = $1 } END { i = int(NR * 0.99 + 0.999); if (i < 1) i = 1; if (i > NR) i = NR; printf f, v[i] }'; }
cell() { # case peer how
  local v=${R[$1|$2]:-}
  [[ -n $v ]] || { echo "-"; return; }
  # shellcheck disable=SC2086
  case $3 in
    median) median $v ;;
    p99) p99 $v ;;
    median3) PREC=3 median $v ;;
    p99_3) PREC=3 p99 $v ;;
  esac
}
# MB/s of the median bulk run with the median set-up time taken off; client CPU seconds per 256 MiB.
mbs() {
  local w s
  w=$(cell "$1 wall" "$2" median)
  s=$(cell "$1 setup" "$2" median)
  awk -v n="$SIZE" -v w="$w" -v s="$s" 'BEGIN { d = (w - s) / 1000; if (d <= 0) d = w / 1000; printf "%.0f", n / d / 1e6 }'
}
cpu256() {
  local c
  c=$(cell "$1 cpu" "$2" median)
  awk -v c="$c" -v m="$SIZE_MIB" 'BEGIN { printf "%.2f", c / 1000 * 256 / m }'
}

echo
printf '%-34s' "medians ($ROUNDS rounds)"
for peer in "${PEERS[@]}"; do printf '%13s' "$peer"; done
echo
row() {
  local label=$1 fn=$2
  shift 2
  printf '%-34s' "$label"
  for peer in "${PEERS[@]}"; do printf '%13s' "$("$fn" "$@" "$peer")"; done
  echo
}
med_of() { cell "$1" "$2" median; }
# "match" when every run's output was the file, "mismatch" when one was not, "-" without a run.
match_of() {
  local v=${R[$1|$2]:-}
  [[ -n $v ]] || { echo "-"; return; }
  [[ $v == *0* ]] && echo mismatch || echo match
}
p99_of() { cell "$1" "$2" p99; }
# The echo's figures to the microsecond.
med3_of() { cell "$1" "$2" median3; }
p99_3_of() { cell "$1" "$2" p99_3; }
row "first connection: prompt (ms)" med_of "first prompt"
row "first connection: command (ms)" med_of "first command"
row "later connection: prompt (ms)" med_of "later prompt"
row "later connection: command (ms)" med_of "later command"
row "echo through pty+cat: median (ms)" med3_of echo
row "echo through pty+cat: p99 (ms)" p99_3_of echo
row "bulk through a pty (MB/s)" mbs pty
row "bulk without a pty (MB/s)" mbs nopty
row "bulk without a pty: output" match_of "nopty match"
row "pty to a local terminal (MB/s)" mbs term
row "pty to a local terminal: output" match_of "term match"
row "client CPU s/256 MiB, pty" cpu256 pty
row "client CPU s/256 MiB, no pty" cpu256 nopty
row "client CPU s/256 MiB, terminal" cpu256 term
row "idle session (KiB Pss)" med_of "idle KiB"
row "idle session, anonymous (KiB Pss)" med_of "idle anon KiB"
row "idle, server processes (KiB Pss)" med_of "idle server KiB"
row "idle, server processes, anonymous" med_of "idle server anon KiB"
echo
echo "sshd and Dropbear keep no per-user state, so they have no first-connection figure of their own."
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
