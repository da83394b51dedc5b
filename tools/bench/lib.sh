# What the benchmark scripts share: a temporary folder, removed at their end
# with every process they started (listed in `pids`), and the reference
# coordinator on loopback. Sourced from the repository's top folder.
source scripts/lib/common.sh

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# start_coordinator PROGRAM: starts it with its output in
# $tmp/coordinator.out and its request log in $tmp/coordinator.err, and sets
# url once it listens.
start_coordinator() {
  "$1" >"$tmp/coordinator.out" 2>"$tmp/coordinator.err" &
  pids+=($!)
  wait_for 20 grep -q '^listening on ' "$tmp/coordinator.out" || fail "the coordinator did not start"
  url=$(sed -n 's/^listening on //p' "$tmp/coordinator.out")
}
