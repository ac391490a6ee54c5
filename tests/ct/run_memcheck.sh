#!/bin/sh
# run_memcheck.sh DRIVER MODE clean|reported SUPPRESSIONS
# Runs one ct_driver mode under memcheck. "clean": the driver must succeed with no report at all.
# "reported": memcheck must report an uninitialised value inside the control function.
driver=$1 mode=$2 expect=$3 supp=$4
if ! command -v valgrind >/dev/null 2>&1; then
  echo "skipped: valgrind is not installed (Debian package valgrind; scripts/setup.sh installs it)"
  exit 77
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
valgrind --tool=memcheck --error-exitcode=99 --leak-check=no --track-origins=yes --num-callers=30 \
  --suppressions="$supp" --log-file="$log" "$driver" "$mode"
status=$?
if [ "$status" -eq 77 ]; then
  cat "$log"
  echo "skipped: ct_driver was built without the valgrind hooks"
  exit 77
fi
case "$expect" in
  clean)
    if [ "$status" -ne 0 ]; then
      cat "$log"
      echo "FAIL: $mode: exit status $status (99: memcheck saw a secret-dependent branch or index)"
      exit 1
    fi
    grep 'ERROR SUMMARY' "$log"
    ;;
  reported)
    case "$mode" in
      control-branch) fn=ControlBranchOn what='Conditional jump or move depends on uninitialised value' ;;
      control-index) fn=ControlIndexOn what='Use of uninitialised value of size' ;;
    esac
    if [ "$status" -ne 99 ] || ! grep -q "$what" "$log" || ! grep -q "$fn" "$log"; then
      cat "$log"
      echo "FAIL: $mode: memcheck did not report the secret-dependent step in $fn (exit status $status)"
      exit 1
    fi
    echo "$mode: reported as it must be"
    ;;
esac
