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
echo "nurv-server keeps its settings, shares and logs in $PWD/run (stop it with Ctrl-C)" >&2
cd run
exec ../build/src/app/nurv-server "$@"
