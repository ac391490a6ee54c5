# shellcheck shell=bash
# Shared pieces of the whole-system benchmarks (sourced by scripts/bench-*.sh, not run on its own):
# the build, a scratch directory, a nurv-server on free loopback ports, credential files, fresh
# loopback source addresses, small statistics and python3 for the drivers.
#
# Environment:
#   NURV_BUILD_DIR   build directory (default <repo>/build-bench); configured and built when the
#                    programs are missing
#   NURV_BUILD_JOBS  parallel build jobs (default: the processor count, at most 8)
#   NURV_BENCH_KEEP  non-empty: keep the scratch directory (its path is printed)

BENCH_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_BUILD=${NURV_BUILD_DIR:-$BENCH_REPO/build-bench}
NURV_SERVER=$BENCH_BUILD/src/app/nurv-server
NURV=$BENCH_BUILD/src/app/nurv
NURV_KEYS=$BENCH_BUILD/src/app/nurv-keys
BENCH_SETTINGS=$BENCH_BUILD/bench/bench_settings
BENCH_INDEX=4242
BENCH_SERVER_PID=""

bench_die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

bench_build() {
  # Always brought up to date (incremental), so a stale binary is never measured.
  echo "== building into $BENCH_BUILD"
  cmake -S "$BENCH_REPO" -B "$BENCH_BUILD" -DNURV_BUILD_BENCH=ON >/dev/null || bench_die "cmake configure failed"
  local jobs
  jobs=${NURV_BUILD_JOBS:-$(nproc)}
  ((jobs > 8)) && [[ -z ${NURV_BUILD_JOBS:-} ]] && jobs=8 # a shared machine: at most 8 unless asked
  cmake --build "$BENCH_BUILD" -j"$jobs" --target nurv-server nurv nurv-keys bench_settings >/dev/null ||
    bench_die "build failed"
}

# Makes $BENCH_DIR (with an empty home for the server's shells) and removes it at exit, after stopping
# what the script started.
bench_scratch() {
  BENCH_DIR=$(mktemp -d /tmp/nurv-bench-XXXXXX)
  mkdir -p "$BENCH_DIR/home"
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

BENCH_CLEANUP_HOOKS=()
bench_cleanup() {
  local hook
  for hook in "${BENCH_CLEANUP_HOOKS[@]}"; do "$hook"; done
  bench_stop_server
  if [[ -n ${NURV_BENCH_KEEP:-} ]]; then
    echo "scratch directory kept: $BENCH_DIR"
  else
    rm -rf "$BENCH_DIR"
  fi
}

# Starts nurv-server in $BENCH_DIR with HOME set to the empty home (so that the shells it starts read no
# personal rc files) and waits until it listens. Sets KNOCK_PORT and SHELL_PORT. BENCH_SETTINGS_PY, when
# set, is Python that changes the settings first (the parsed file is `s`). BENCH_SERVER_WRAP, when set,
# is a command (with its arguments) the server is started through; it must exec the rest of its line.
BENCH_SERVER_WRAP=()
bench_start_server() {
  local ports
  ports=$("$BENCH_SETTINGS" "$BENCH_DIR/etc/settings.json" 2>/dev/null) || bench_die "cannot write settings"
  read -r KNOCK_PORT SHELL_PORT <<<"$ports"
  if [[ -n ${BENCH_SETTINGS_PY:-} ]]; then
    python3 - "$BENCH_DIR/etc/settings.json" <<PY || bench_die "cannot change settings"
import json, sys
p = sys.argv[1]
s = json.load(open(p))
$BENCH_SETTINGS_PY
json.dump(s, open(p, "w"), indent=2)
PY
  fi
  (cd "$BENCH_DIR" && exec "${BENCH_SERVER_WRAP[@]}" env HOME="$BENCH_DIR/home" "$NURV_SERVER" -index "$BENCH_INDEX" \
    -config etc/settings.json -config-dir state -secret "benchmark master secret" -passphrase bench \
    </dev/null >"$BENCH_DIR/server.out" 2>"$BENCH_DIR/server.err") &
  BENCH_SERVER_PID=$!
  local i
  for ((i = 0; i < 600; i++)); do
    grep -q "SSH server listening on" "$BENCH_DIR/server.err" 2>/dev/null && return 0
    kill -0 "$BENCH_SERVER_PID" 2>/dev/null || break
    sleep 0.05
  done
  tail -5 "$BENCH_DIR/server.err" >&2
  bench_die "nurv-server did not start"
}

bench_stop_server() {
  [[ -n $BENCH_SERVER_PID ]] || return 0
  kill -TERM "$BENCH_SERVER_PID" 2>/dev/null
  wait "$BENCH_SERVER_PID" 2>/dev/null
  BENCH_SERVER_PID=""
}

# Writes the credential file of user index $1 to $BENCH_DIR/creds/$1 and prints its path.
bench_creds() {
  local f=$BENCH_DIR/creds/$1
  mkdir -p "$BENCH_DIR/creds"
  [[ -f $f ]] || "$NURV_KEYS" -config-dir "$BENCH_DIR/state" -index "$BENCH_INDEX" -user "$1" -out "$f" \
    2>>"$BENCH_DIR/keys.err" || bench_die "nurv-keys failed for user $1"
  echo "$f"
}

# A loopback source address not used before in this run (the server refuses the same knock proofs from
# one address for a while): 127.7.0.1, 127.7.0.2, ... Sets BENCH_SRC.
BENCH_SRC_N=0
bench_next_source() {
  BENCH_SRC_N=$((BENCH_SRC_N + 1))
  local n=$BENCH_SRC_N
  BENCH_SRC="127.7.$((n / 250)).$((n % 250 + 1))"
}

# python3 with scripts/bench_drive.py importable, the helper the scripts' Python drivers share; no
# bytecode is written beside it.
bench_python() {
  PYTHONPATH="$BENCH_REPO/scripts${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1 python3 "$@"
}

# Milliseconds between two $EPOCHREALTIME readings.
bench_ms() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) * 1000 }'
}

# "min median mean max" of the numbers given.
bench_stats() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1; s += $1 }
    END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
          printf "%.1f %.1f %.1f %.1f", v[1], m, s / NR, v[NR] }'
}

bench_median() {
  local s
  read -r _ s _ _ <<<"$(bench_stats "$@")"
  echo "$s"
}

# OpenSSH beside nurv: openssh-server and openssh-client from apt when missing.
bench_install_openssh() {
  SSHD=/usr/sbin/sshd
  if [[ ! -x $SSHD ]] || ! command -v ssh >/dev/null || ! command -v ssh-keygen >/dev/null; then
    echo "== installing openssh-server openssh-client"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -q openssh-server openssh-client >/dev/null ||
      { apt-get update -q >/dev/null && apt-get install -y -q openssh-server openssh-client >/dev/null; } ||
      bench_die "cannot install OpenSSH"
  fi
}

# An sshd of its own as root on a free loopback port (temporary host key, a key pair made for the run,
# nothing read from ~/.ssh, the login's HOME the empty scratch home) with nurv's AEAD
# (chacha20-poly1305); stopped at exit. Sets SSH_PORT, SSHD_PID, S (its directory) and SSH_OPTS.
bench_start_sshd() {
  local i
  SSH_PORT=$("$BENCH_SETTINGS" -free-port) || bench_die "no free port"
  SSHD_PID=""
  stop_sshd() {
    [[ -n $SSHD_PID ]] || return 0
    kill -TERM "$SSHD_PID" 2>/dev/null
    wait "$SSHD_PID" 2>/dev/null
    SSHD_PID=""
  }
  BENCH_CLEANUP_HOOKS+=(stop_sshd)
  S=$BENCH_DIR/ssh
  mkdir -p "$S" /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$S/host_key" || bench_die "ssh-keygen failed"
  ssh-keygen -q -t ed25519 -N '' -f "$S/user_key" || bench_die "ssh-keygen failed"
  # The login's HOME is the empty scratch home, as for nurv's shells, so that no personal rc file runs.
  printf 'environment="HOME=%s" %s\n' "$BENCH_DIR/home" "$(cat "$S/user_key.pub")" >"$S/authorized_keys"
  cat >"$S/sshd_config" <<EOF
ListenAddress 127.0.0.1
HostKey $S/host_key
PidFile $S/sshd.pid
AuthorizedKeysFile $S/authorized_keys
UsePAM no
StrictModes no
PermitRootLogin yes
PermitUserEnvironment HOME
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UseDNS no
PrintMotd no
PrintLastLog no
LogLevel ERROR
EOF
  # BENCH_SSHD_WRAP, when set, is a command line that sshd is started through (it must exec it).
  "${BENCH_SSHD_WRAP[@]}" "$SSHD" -f "$S/sshd_config" -D -e -p "$SSH_PORT" 2>"$S/sshd.err" &
  SSHD_PID=$!
  SSH_OPTS=(-F /dev/null -p "$SSH_PORT" -i "$S/user_key" -c chacha20-poly1305@openssh.com
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR)
  for ((i = 0; i < 100; i++)); do
    ssh "${SSH_OPTS[@]}" root@127.0.0.1 true </dev/null 2>/dev/null && break
    kill -0 "$SSHD_PID" 2>/dev/null || { cat "$S/sshd.err" >&2; bench_die "sshd did not start"; }
    sleep 0.1
  done
  ((i < 100)) || bench_die "cannot log in to the test sshd"
}
