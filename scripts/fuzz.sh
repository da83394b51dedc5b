#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a set time, one after the
# other at the lowest priority, and prints how many inputs each tried.
#   scripts/fuzz.sh BUILD_DIR SECONDS [TARGET_REGEX]
# New inputs go to BUILD_DIR/fuzz/corpus/<target>; inputs that crash go to
# BUILD_DIR/fuzz/crashes (copy them into fuzz/corpus/<target> once fixed).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build dir}
seconds=${2:?seconds}
only=${3:-}

# Crash reports name functions and lines.
for s in /usr/lib/llvm-16/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
  if [ -x "$s" ]; then export ASAN_SYMBOLIZER_PATH=$s; break; fi
done

status=0
summary=()
for bin in "$build"/fuzz/*_fuzz; do
  target=$(basename "$bin" _fuzz)
  if [ -n "$only" ] && ! [[ $target =~ $only ]]; then continue; fi
  flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1
         -artifact_prefix="$build/fuzz/crashes/$target-")
  [ -f "fuzz/dict/$target.dict" ] && flags+=(-dict="fuzz/dict/$target.dict")
  mkdir -p "$build/fuzz/corpus/$target" "$build/fuzz/crashes" "fuzz/corpus/$target"
  log="$build/fuzz/$target.log"
  echo "fuzzing $target for ${seconds}s (log $log)"
  rc=0
  nice -n 19 "$bin" "${flags[@]}" "$build/fuzz/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ $rc -ne 0 ]; then
    status=1
    summary+=("$target: FAILED after ${runs:-?} executions (see $log)")
  else
    summary+=("$target: ${runs:-?} executions, nothing found")
  fi
done
printf '%s\n' "${summary[@]}"
exit $status
