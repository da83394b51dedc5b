#!/usr/bin/env bash
# What GET /metrics costs the worker: an idle worker (registered with the
# reference coordinator, idle providers off) is started twice, without
# metrics and with metrics.listen on loopback; the second is scraped
# SCRAPES times (1,000 by default) one after another by one curl. Prints the
# worker's CPU time per 1,000 scrapes, the time one scrape takes, the size of
# the exposition, and the resident memory of both workers after the scrapes.
#   tools/bench/metrics_cost.sh [BUILD_DIR] [SCRAPES]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/common.sh
build=${1:-build}
scrapes=${2:-1000}
worker=$build/zent-gpu-worker
coordinator=$build/tools/zent-coordinator
for f in "$worker" "$coordinator"; do
  [ -x "$f" ] || fail "missing $f: build it first (cmake --build $build --target zent-gpu-worker zent-coordinator)"
done
command -v curl >/dev/null || fail "curl is needed (make deps installs it)"

source tools/bench/lib.sh
start_coordinator "$coordinator"

# start_worker NAME METRICS_LISTEN: a worker of its own in $tmp/NAME; sets
# worker_pid once it has registered.
start_worker() {
  local dir=$tmp/$1
  mkdir -p "$dir/home"
  cat >"$dir/config.yaml" <<YAML
server_endpoint: $url
gpu_model: metrics-bench
vram_mb: 1024
autostart: false
public_good: {enabled: false}
work_dir: $dir/work
timeshare: {log_path: $dir/timeshare.log}
metrics: {listen: "$2"}
YAML
  HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config ZENT_LOG_FILE=$dir/worker.log \
    "$worker" -config "$dir/config.yaml" >/dev/null 2>&1 &
  worker_pid=$!
  pids+=($worker_pid)
  wait_for 30 grep -qs "worker registered with coordinator" "$dir/worker.log" || fail "worker $1 did not register"
  # Start-up settles: the first heartbeat and the status record.
  sleep 3
}
# CPU nanoseconds of the worker's threads alive now.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {print s + 0}'; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

start_worker plain ""
plain_pid=$worker_pid
start_worker metrics "127.0.0.1:0"
metrics_pid=$worker_pid
address=$(sed -n 's|.*metrics: serving http://\([^/]*\)/metrics.*|\1|p' "$tmp/metrics/worker.log" | head -1)
[ -n "$address" ] || fail "the worker did not say where it serves its metrics"

bytes=$(curl -sf "http://$address/metrics" | wc -c)
rss_before=$(rss_kb "$metrics_pid")
n0=$(cpu_ns "$metrics_pid") p0=$(cpu_ns "$plain_pid") start=$(date +%s.%N)
curl -sf -o /dev/null "http://$address/metrics?n=[1-$scrapes]" || fail "a scrape failed"
n1=$(cpu_ns "$metrics_pid") p1=$(cpu_ns "$plain_pid") end=$(date +%s.%N)

awk -v n="$scrapes" -v m0="$n0" -v m1="$n1" -v p0="$p0" -v p1="$p1" -v a="$start" -v b="$end" -v bytes="$bytes" \
    -v before="$rss_before" -v after="$(rss_kb "$metrics_pid")" -v plain="$(rss_kb "$plain_pid")" \
    -v hwm="$(awk '/VmHWM/ {print $2}' "/proc/$metrics_pid/status")" 'BEGIN {
  # The idle worker beside it spent its own CPU over the same window: what
  # the scraped one spent beyond that is the scrapes.
  cpu = (m1 - m0) - (p1 - p0)
  printf "scrapes                    %d in %.2f s (%.2f ms each, end to end)\n", n, b - a, (b - a) * 1000 / n
  printf "exposition                 %d bytes\n", bytes
  printf "worker cpu per 1,000       %.1f ms  (%.1f ms with the idle worker'\''s own share)\n", cpu / 1e6 * 1000 / n, (m1 - m0) / 1e6 * 1000 / n
  printf "resident, metrics on       %.1f MB before, %.1f MB after (peak %.1f MB)\n", before / 1024, after / 1024, hwm / 1024
  printf "resident, metrics off      %.1f MB\n", plain / 1024
}'
