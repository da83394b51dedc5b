#!/usr/bin/env bash
# What the worker costs while it has nothing to do: registered with the
# reference coordinator (plain HTTP on loopback), heartbeats every 30 s,
# polling for jobs at its default interval, idle providers off. Prints, over
# the measured window, how often its threads woke beside how many requests
# the coordinator answered (a worker at rest should wake for those alone),
# the CPU time it used scaled to 10 minutes, its peak resident memory and its
# threads; then what one job poll costs in CPU over plain HTTP and over
# HTTPS (nginx in front of the same coordinator, with a throwaway
# certificate authority), measured by build/tools/zent-poll-bench.
#   tools/bench/idle_cost.sh [BUILD_DIR] [SECONDS]     (default: build 600)
# IDLE_SECONDS gives the window when SECONDS is not given (a shorter run to
# try something); POLLS the polls of the poll figure (2000; 0 skips it).
# POLL_SECONDS and HEARTBEAT_SECONDS change the worker's intervals (5 and
# 30): at 3600 each the window holds no request, and what wakes the worker
# then is everything but its protocol.
# The figures to hold it to: at most 0.3 CPU seconds per 10 minutes, at most
# 12 MB resident.
#
# GPU_WATCH=nvml or GPU_WATCH=off measures the GPU watch instead: Folding@home
# is configured (its download fails at once against a closed loopback port,
# so the provider stays failed and costs nothing more), so the watch runs
# but has no idle work to guard, as while idle work is paused or has
# failed. With nvml the watch samples the tests' stand-in NVML
# (BUILD_DIR/tests/nvml) for owner use and a temperature cap of 85 °C; with
# off the same worker runs without it. The difference of the two is the
# watch's cost at rest.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
seconds=${2:-${IDLE_SECONDS:-600}}
poll_count=${POLLS:-2000}
worker=$build/zent-gpu-worker
coordinator=$build/tools/zent-coordinator
pollbench=$build/tools/zent-poll-bench
for f in "$worker" "$coordinator" "$pollbench"; do
  [ -x "$f" ] || { echo "missing $f: build it first (cmake --build $build --target zent-gpu-worker zent-coordinator zent-poll-bench)" >&2; exit 2; }
done

source tools/bench/lib.sh
start_coordinator "$coordinator"

mkdir -p "$tmp/home"
watch_env=()
public_good="public_good: {enabled: false}"
fah="fah: {enabled: false}"
network=""
if [ -n "${GPU_WATCH:-}" ]; then
  fah="fah: {enabled: true, team_id: 1, data_dir: $tmp/fah}"
  network="network: {mirrors: ['https://127.0.0.1:9/downloads', 'https://localhost:9/downloads'], download_hosts: [127.0.0.1, localhost], artifacts: {fah_client: {linux: {sha256: $(printf 'a%.0s' $(seq 64))}}}}"
  case $GPU_WATCH in
    nvml)
      [ -e "$build/tests/nvml/libnvidia-ml.so.1" ] || { echo "missing $build/tests/nvml/libnvidia-ml.so.1: build nvml_standin first" >&2; exit 2; }
      printf 'version 12.535\ntemp 0 64\ngraphics 0 1421 400\ngraphics 0 2230 300\nsm 0 1421 2\n' >"$tmp/nvml.txt"
      watch_env=(LD_LIBRARY_PATH="$build/tests/nvml" ZENT_NVML_SCRIPT="$tmp/nvml.txt")
      public_good="public_good: {enabled: true, providers: [fah], yield_to_apps: true, max_temp_c: 85}" ;;
    off) public_good="public_good: {enabled: true, providers: [fah], yield_to_apps: false}" ;;
    *) echo "GPU_WATCH is nvml or off" >&2; exit 2 ;;
  esac
fi
# A fresh key of the worker's own format: 64 hexadecimal digits, owner-only.
(umask 077 && od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$tmp/worker.key")
cat >"$tmp/config.yaml" <<YAML
server_endpoint: $url
private_key_path: $tmp/worker.key
gpu_model: idle-bench
vram_mb: 1024
driver: none
heartbeat_interval_sec: ${HEARTBEAT_SECONDS:-30}
poll_interval_sec: ${POLL_SECONDS:-5}
autostart: false
$fah
mining: {enabled: false}
$public_good
work_dir: $tmp/work
timeshare: {log_path: $tmp/timeshare.log}
$network
YAML

env "${watch_env[@]}" HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config ZENT_LOG_FILE=$tmp/worker.log \
  "$worker" -config "$tmp/config.yaml" -no-autostart >"$tmp/worker.out" 2>&1 &
worker_pid=$!
pids+=($worker_pid)

# CPU time of the whole process in clock ticks (threads that ended included).
ticks() { awk '{print $14 + $15}' "/proc/$worker_pid/stat"; }
# CPU nanoseconds and context switches of the threads alive now.
task_ns() { cat /proc/"$worker_pid"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {print s + 0}'; }
switches() { grep -h ctxt_switches /proc/"$worker_pid"/task/*/status 2>/dev/null | awk '{s += $2} END {print s + 0}'; }
threads() { ls /proc/"$worker_pid"/task | wc -l; }
# Context switches per thread, "tid count" a line.
per_thread() {
  for t in /proc/"$worker_pid"/task/*; do
    awk -v t="${t##*/}" '/ctxt_switches/ {s += $2} END {print t, s + 0}' "$t/status" 2>/dev/null || true
  done
}
# The coordinator's requests so far (one line each on its standard error).
requests() { grep -c ' /api/' "$tmp/coordinator.err" || true; }

for _ in $(seq 300); do
  grep -q 'worker registered with coordinator' "$tmp/worker.log" 2>/dev/null && break
  kill -0 "$worker_pid" 2>/dev/null || { echo "the worker ended:" >&2; cat "$tmp/worker.out" "$tmp/worker.log" >&2 || true; exit 1; }
  sleep 0.1
done
# Start-up settles (registration, benchmark skipped, first heartbeat).
sleep 5
hz=$(getconf CLK_TCK)
per_thread >"$tmp/threads0"
t0=$(ticks) n0=$(task_ns) s0=$(switches) r0=$(requests) start=$(date +%s.%N)
sleep "$seconds"
t1=$(ticks) n1=$(task_ns) s1=$(switches) r1=$(requests) end=$(date +%s.%N)
per_thread >"$tmp/threads1"
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$worker_pid/status")
rss=$(awk '/VmRSS/ {print $2}' "/proc/$worker_pid/status")
anon=$(awk '/RssAnon/ {print $2}' "/proc/$worker_pid/status")
file=$(awk '/RssFile/ {print $2}' "/proc/$worker_pid/status")
pss=$(awk '/^Pss:/ {print $2}' "/proc/$worker_pid/smaps_rollup")
private=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$worker_pid/smaps_rollup")
nthreads=$(threads)
# Resident kilobytes per mapped file (libraries) and for the anonymous rest,
# largest first: where the memory goes.
breakdown=$(awk '/^[0-9a-f]+-[0-9a-f]+ / {name = (NF >= 6) ? $6 : "[anonymous]"}
                 /^Rss:/ {kb[name] += $2}
                 END {for (n in kb) if (kb[n] >= 64) printf "  %7.1f MB  %s\n", kb[n] / 1024, n}' \
            "/proc/$worker_pid/smaps" | sort -rn)
beats=$(grep -c 'POST /api/gpu/heartbeat 200' "$tmp/coordinator.err" || true)
polls=$(grep -c 'GET /api/gpu/job 204' "$tmp/coordinator.err" || true)

awk -v t0="$t0" -v t1="$t1" -v hz="$hz" -v n0="$n0" -v n1="$n1" -v s0="$s0" -v s1="$s1" \
    -v a="$start" -v b="$end" -v hwm="$hwm" -v rss="$rss" -v anon="$anon" -v file="$file" -v pss="$pss" -v priv="$private" -v th="$nthreads" -v beats="$beats" -v polls="$polls" -v r0="$r0" -v r1="$r1" 'BEGIN {
  w = b - a
  printf "window                 %.0f s\n", w
  printf "cpu (process, ticks)   %.2f s  (%.3f s per 10 min)\n", (t1 - t0) / hz, (t1 - t0) / hz * 600 / w
  printf "cpu (threads, ns)      %.3f s  (%.3f s per 10 min)\n", (n1 - n0) / 1e9, (n1 - n0) / 1e9 * 600 / w
  printf "wake-ups               %d  (%.3f per s)\n", s1 - s0, (s1 - s0) / w
  printf "requests answered      %d  (%.3f per s; %.1f wake-ups each)\n", r1 - r0, (r1 - r0) / w, (r1 > r0) ? (s1 - s0) / (r1 - r0) : 0
  printf "threads                %d\n", th
  printf "peak resident          %.1f MB  (now %.1f MB)\n", hwm / 1024, rss / 1024
  printf "  of which               %.1f MB own (anonymous), %.1f MB mapped files (libraries)\n", anon / 1024, file / 1024
  printf "  private / proportional %.1f MB / %.1f MB\n", priv / 1024, pss / 1024
  printf "requests seen          %d heartbeats, %d job polls (whole run)\n", beats, polls
}'
[ -n "${GPU_WATCH:-}" ] && { grep -h 'GPU watch:\|fah' "$tmp/worker.log" || true; } | head -5
echo "wake-ups by thread over the window (thread id: count):"
awk 'NR == FNR {before[$1] = $2; next} {printf "  %s: %d\n", $1, $2 - before[$1]}' "$tmp/threads0" "$tmp/threads1" | sort -t: -k2 -rn
echo "resident by mapping (64 kB and more):"
echo "$breakdown"

[ "$poll_count" -gt 0 ] || exit 0
kill "$worker_pid" 2>/dev/null || true
echo "job polls over plain HTTP on loopback:"
"$pollbench" "$url" "$poll_count" | sed 's/^/  /'
# The same coordinator behind nginx over HTTPS, its certificate from a
# certificate authority of this run alone.
if command -v nginx >/dev/null && command -v openssl >/dev/null; then
  mkdir -p "$tmp/tls" "$tmp/nginx"
  (
    cd "$tmp/tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
      -subj /CN=idle-bench-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1
    printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >ext.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf
  ) >/dev/null 2>&1 || fail "openssl could not make the certificates"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$tmp/nginx/nginx.conf" <<NGINX
daemon off;
master_process off;
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  upstream coordinator { server ${url#http://}; keepalive 4; }
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $tmp/tls/server.pem;
    ssl_certificate_key $tmp/tls/server.key;
    keepalive_requests 100000;
    location / {
      proxy_pass http://coordinator;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
NGINX
  nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 2>>"$tmp/nginx/error.log" &
  pids+=($!)
  wait_for 20 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || fail "nginx did not start: $(cat "$tmp/nginx/error.log")"
  echo "job polls over HTTPS on loopback (nginx in front):"
  "$pollbench" "https://127.0.0.1:$port" "$poll_count" "$tmp/tls/ca.pem" | sed 's/^/  /'
else
  echo "job polls over HTTPS: skipped (needs nginx and openssl)"
fi
