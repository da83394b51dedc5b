#!/usr/bin/env bash
# Runs `make demo` to its end within a time limit and checks that it told
# the whole story: start, registration, the idle GPU mining, the job that
# pauses it, its accepted result, a heartbeat, the miner back, `-status`
# between the steps, and both programs stopped with status 0.
#   scripts/test-demo.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh

build_dir=${1:-build}
limit=${DEMO_TIME_LIMIT:-300}
out=$(mktemp /tmp/zent-demo-test.XXXXXX)
trap 'rm -f "$out"' EXIT

status=0
# The llama job needs a real llama-cli and model, which CI does not have.
LLAMA_CLI_PATH="" MODEL_PATH="" timeout -k 10 "$limit" bash scripts/demo.sh "$build_dir" >"$out" 2>&1 || status=$?
cat "$out"
[ "$status" -ne 124 ] && [ "$status" -ne 137 ] || fail "the demo did not end within ${limit}s"
[ "$status" -eq 0 ] || fail "the demo ended with status $status"
for want in "worker 0x" "registered with the coordinator" "the coordinator handed out a job" "job 1 started" \
  "job 1 finished in" "result accepted: job 1: " "heartbeat 1: " "queue done: 1 of 1 result(s) accepted" \
  "worker stopped (exit status 0)" "coordinator stopped (exit status 0)" \
  "-status: mining (earning): Mining with the idle GPU" "the idle GPU mines: handing the coordinator 1 job(s)" \
  "-status: busy (working): Working on paid job 1 (blender_render)" "the miner is back on the idle GPU"; do
  grep -qF -- "$want" "$out" || fail "the demo never said \"$want\""
done
echo "demo test passed"
