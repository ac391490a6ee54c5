#!/usr/bin/env bash
# Sets up the machine, builds the programs and starts the server. Arguments go to nurv-server;
# without any, the server index defaults to 1000. On a first start it asks for the master secret.
# The server runs in run/ (git-ignored), so its settings, shares and logs land there: run/config/
# and run/log/. Ctrl-C (or SIGTERM) stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNURV_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target nurv-server nurv nurv-keys nurv-audit
if [ $# -eq 0 ]; then
  set -- -index 1000
fi
mkdir -p run
chmod 700 run
# Run as root, the server runs each user as a local account and an unmapped user as nobody. On the
# first start from here, map user 1 to the operator (the account behind sudo, or the one running this),
# so that the first session is the operator's own; the server writes every later change itself.
if [ "$(id -u)" -eq 0 ] && [ ! -e run/config/nurv-server/settings.json ]; then
  case " $* " in
    *" -config "* | *" -config="* | *" -config-dir "* | *" -config-dir="* | *" -first-account"* | *" -generate-secret"*) ;;
    *)
      operator=${SUDO_USER:-$(id -un)}
      set -- "$@" -first-account "$operator"
      echo "user 1 runs as the account $operator (auth.accounts in $PWD/run/config/nurv-server/settings.json)" >&2
      ;;
  esac
fi
echo "nurv-server keeps its settings, shares and logs in $PWD/run (stop it with Ctrl-C)" >&2
cd run
exec ../build/src/app/nurv-server "$@"
