#!/bin/sh
# Installs the build into a staging directory and checks what lands there: the four programs, their
# manual pages (rendered without warnings), the PAM service file and the systemd unit (systemd-analyze verify, when present).
set -eu
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/usr" >/dev/null
fail=0
for f in bin/nurv bin/nurv-keys sbin/nurv-server sbin/nurv-audit; do
  if [ ! -x "$stage/usr/$f" ]; then echo "not installed: $f"; fail=1; fi
done
for page in man1/nurv.1 man1/nurv-keys.1 man8/nurv-server.8 man8/nurv-audit.8; do
  p="$stage/usr/share/man/$page"
  if [ ! -f "$p" ]; then echo "not installed: $page"; fail=1; continue; fi
  if command -v groff >/dev/null; then
    warnings=$(LC_ALL=C groff -man -ww -z "$p" 2>&1 || true)
    if [ -n "$warnings" ]; then echo "$page: $warnings"; fail=1; fi
  fi
done
# The PAM service file (a staging prefix keeps it under the prefix).
grep -q '^@include common-account$' "$stage/usr/etc/pam.d/nurv" 2>/dev/null || { echo "not installed: pam.d/nurv"; fail=1; }
"$stage/usr/bin/nurv" --version | grep -q '^nurv [0-9]' || { echo "nurv --version"; fail=1; }
unit="$stage/usr/lib/systemd/system/nurv-server.service"
if [ ! -f "$unit" ]; then echo "not installed: nurv-server.service"; exit 1; fi
grep -q '^WorkingDirectory=/var/lib/nurv$' "$unit" || { echo "unit: no WorkingDirectory under /var/lib/nurv"; fail=1; }
grep -q '^Restart=on-failure$' "$unit" || { echo "unit: no Restart=on-failure"; fail=1; }
# The unit names the program where this install put it (the prefix given to cmake --install).
grep -q "^ExecStart=$stage/usr/sbin/nurv-server " "$unit" || { echo "unit: ExecStart is not under the install prefix: $(grep '^ExecStart=' "$unit")"; fail=1; }
grep -q '^Environment=NURV_KEY_AGREEMENT=-require-key-agreement$' "$unit" ||
  { echo "unit: key agreement not required by default"; fail=1; }
grep -q '^ExecStart=.*/nurv-server .*\$NURV_KEY_AGREEMENT' "$unit" || { echo "unit: ExecStart without \$NURV_KEY_AGREEMENT"; fail=1; }
grep -q '^LimitNOFILE=[0-9]' "$unit" || { echo "unit: no LimitNOFILE"; fail=1; }
if command -v systemd-analyze >/dev/null; then
  # Its Documentation= page is looked up among the staged ones.
  out=$(MANPATH="$stage/usr/share/man" systemd-analyze verify "$unit" 2>&1) || fail=1
  if [ -n "$out" ]; then echo "systemd-analyze verify: $out"; fail=1; fi
else
  echo "systemd-analyze not installed: the unit was not verified"
fi
exit $fail
