#!/usr/bin/env bash
# Runs one Windows test program under Wine for CTest. Wine's console host
# (conhost.exe) can outlive the program and keep the program's standard output
# and error open, and CTest then waits for their end until the test's time-out
# although the program has long finished. The program writes into a file
# instead, which is copied to CTest once the program has ended.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
/usr/lib/wine/wine64 "$@" >"$out" 2>&1
rc=$?
cat "$out"
exit $rc
