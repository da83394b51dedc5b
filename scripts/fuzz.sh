#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a set time, one after the
# other at low priority, and prints for each how many inputs it tried, how
# long it ran, its coverage (edges cov, features ft) and its corpus size.
#   scripts/fuzz.sh BUILD_DIR SECONDS [TARGET_REGEX] [RUNS]
# With RUNS a target also stops once it has tried that many inputs.
# New inputs go to BUILD_DIR/fuzz/corpus/<target>; inputs that crash go to
# BUILD_DIR/fuzz/crashes (copy them into fuzz/corpus/<target> once fixed).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build dir}
seconds=${2:?seconds}
only=${3:-}
runs_cap=${4:-0}

# Crash reports name functions and lines.
for s in /usr/lib/llvm-16/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
  if [ -x "$s" ]; then export ASAN_SYMBOLIZER_PATH=$s; break; fi
done

# The unpack targets make and remove a directory tree for every input; in
# memory that is some twenty times faster than on the disk.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

status=0
summary=()
for bin in "$build"/fuzz/*_fuzz; do
  target=$(basename "$bin" _fuzz)
  if [ -n "$only" ] && ! [[ $target =~ $only ]]; then continue; fi
  flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1
         -artifact_prefix="$build/fuzz/crashes/$target-")
  [ "$runs_cap" -gt 0 ] && flags+=(-runs="$runs_cap")
  [ -f "fuzz/dict/$target.dict" ] && flags+=(-dict="fuzz/dict/$target.dict")
  mkdir -p "$build/fuzz/corpus/$target" "$build/fuzz/crashes" "fuzz/corpus/$target"
  log="$build/fuzz/$target.log"
  echo "fuzzing $target for ${seconds}s (log $log)"
  rc=0
  start=$(date +%s)
  nice -n 10 "$bin" "${flags[@]}" "$build/fuzz/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1 || rc=$?
  took=$(( $(date +%s) - start ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  # The last status line: "#N ... cov: C ft: F corp: U/Sb ...".
  last=$(grep -E '^#[0-9]+.* cov: ' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$last")
  figures="${runs:-?} executions in ${took}s, cov ${cov:-?} ft ${ft:-?}, corpus ${corp:-?}"
  if [ $rc -ne 0 ]; then
    status=1
    summary+=("$target: FAILED after $figures (see $log)")
  else
    summary+=("$target: $figures, nothing found")
  fi
done
printf '%s\n' "${summary[@]}"
exit $status
