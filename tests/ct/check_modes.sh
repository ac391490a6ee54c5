#!/bin/sh
# check_modes.sh DRIVER MODE...: the modes given are exactly those the driver lists.
driver=$1
shift
given=$(printf '%s\n' "$@" | sort)
listed=$("$driver" list | sort)
if [ "$given" != "$listed" ]; then
  echo "modes run by the suite:"; echo "$given"
  echo "modes the driver has:"; echo "$listed"
  exit 1
fi
