#!/usr/bin/env bash
# make demo: the worker at work without a ZENT account. Starts the reference
# coordinator on loopback with a small queue (one Blender frame; a llama job
# too when LLAMA_CLI_PATH and MODEL_PATH name a llama-cli and a model), runs
# the worker against it with a configuration, key and work directory of its
# own in a temporary folder, and tells in a few lines what the worker does.
# With the tests' idle work built (zent-demo-idlework: a substitute miner
# package and Rigel behind an HTTPS mirror on loopback), the idle GPU mines
# first, the queue is handed over once it does, the job pauses the miner and
# the miner comes back; `-status` tells the state and its reason between the
# steps. Ends when every job has its result and one more heartbeat came (and
# the miner is back), or on Ctrl+C; every program is stopped either way.
#   scripts/demo.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh

build_dir=${1:-build}
worker_bin="$build_dir/zent-gpu-worker"
coordinator_bin="$build_dir/tools/zent-coordinator"
idle_bin="$build_dir/tools/zent-demo-idlework"
llama_cli=${LLAMA_CLI_PATH:-}
model=${MODEL_PATH:-}
[ -x "$worker_bin" ] && [ -x "$coordinator_bin" ] || fail "build the worker and zent-coordinator first (make demo)"

dir=$(mktemp -d /tmp/zent-demo.XXXXXX)
coordinator_pid=""
worker_pid=""
idle_pid=""
# stop PID NAME: SIGTERM, then status 0 expected within 30 s (the worker's
# own limit is 10 s for the miner and 10 s for its services).
stop() {
  local pid=$1 name=$2 status=0
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid"
  if ! wait_for 30 ended "$pid"; then
    kill -KILL "$pid" 2>/dev/null || true
    say "$name did not stop within 30s and was killed"
    return 1
  fi
  wait "$pid" || status=$?
  say "$name stopped (exit status $status)"
  return "$status"
}
finish() {
  local status=0
  trap - INT TERM EXIT
  [ -z "$worker_pid" ] || stop "$worker_pid" worker || status=1
  [ -z "$coordinator_pid" ] || stop "$coordinator_pid" coordinator || status=1
  # The mirror ends when its input does, and takes its nginx with it.
  if [ -n "$idle_pid" ]; then
    touch "$dir/idle.stop"
    wait_for 30 ended "$idle_pid" || kill -KILL "$idle_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
  return "$status"
}
trap 'echo; say "Ctrl+C: stopping"; finish; exit 130' INT TERM
trap finish EXIT

say() { printf '%s  %s\n' "$(date +%H:%M:%S)" "$*"; }

# The queue: one Blender frame of a tiny scene made by Blender itself.
blender=$(command -v blender) || fail "Blender is not installed (make deps installs it)"
say "making a tiny Blender scene"
blender -b --factory-startup --python tests/data/tiny-scene.py -- "$dir/scene.blend" >"$dir/scene.log" 2>&1 ||
  fail "Blender could not make the scene: $(tail -5 "$dir/scene.log")"
jobs=$(jq -cn --arg blend "$dir/scene.blend" '[{id: 1, task_type: "blender_render", payload: {blend_file: $blend, frame: 1}}]')
llama_lines=""
if [ -n "$llama_cli" ] && [ -n "$model" ]; then
  jobs=$(jq -c '. + [{id: 2, task_type: "llama_cpp", payload: {prompt: "Name the capital of France.", n_predict: 32, seed: 1}}]' <<<"$jobs")
  llama_lines=$(printf 'llama_cli_path: %s\nmodel_path: %s\n' "$(jq -n --arg v "$llama_cli" '$v')" "$(jq -n --arg v "$model" '$v')")
fi
job_count=$(jq length <<<"$jobs")
printf '%s' "$jobs" >"$dir/jobs.json"

# The idle work, when the tests' substitutes are built and nginx is there to
# serve them: then the queue waits until the miner mines.
idle_lines="fah:
  enabled: false
mining:
  enabled: false
public_good:
  enabled: false"
if [ -x "$idle_bin" ] && command -v nginx >/dev/null; then
  say "serving the substitute miner package and Rigel from an HTTPS mirror on loopback"
  (exec env ZENT_BUILD_DIR="$build_dir" ZENT_SOURCE_DIR="$PWD" "$idle_bin" "$dir/network.yaml" \
    < <(while [ ! -f "$dir/idle.stop" ] && kill -0 $$ 2>/dev/null; do sleep 0.5; done)) >"$dir/idle.out" 2>&1 &
  idle_pid=$!
  wait_for 60 grep -q '^ready' "$dir/idle.out" || fail "the idle-work mirror did not start: $(tail -5 "$dir/idle.out")"
  idle_lines="fah:
  enabled: false
mining:
  enabled: true
  pool: pool.example.org:3333
public_good:
  providers: [zent-mining]
$(cat "$dir/network.yaml")"
  printf '[]' >"$dir/queue.json"
else
  cp "$dir/jobs.json" "$dir/queue.json"
fi

"$coordinator_bin" --jobs "$dir/queue.json" >"$dir/coordinator.out" 2>"$dir/coordinator.log" &
coordinator_pid=$!
wait_for 20 grep -q '^listening on ' "$dir/coordinator.out" || fail "the coordinator did not start"
url=$(sed -n 's/^listening on //p' "$dir/coordinator.out")
say "coordinator listening on $url with $job_count job(s): $(jq -r 'map(.task_type) | join(", ")' <<<"$jobs")"

# The worker's own folder: config.yaml, key (HOME and XDG_CONFIG_HOME point
# here, so the user's own worker.key and sign-in entry are never touched),
# work directory and time-share log. Idle work only from the loopback mirror
# above, never the real miners.
cat >"$dir/config.yaml" <<EOF
server_endpoint: $(jq -n --arg v "$url" '$v')
blender_path: $(jq -n --arg v "$blender" '$v')
$llama_lines
work_dir: $dir/work
jobs:
  input_dirs: [$(jq -n --arg v "$dir" '$v')]
poll_interval_sec: 1
heartbeat_interval_sec: 5
autostart: false
timeshare:
  log_path: $dir/timeshare.log
$idle_lines
EOF
worker_env=(env HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" ZENT_LOG_FILE=off)
(exec "${worker_env[@]}" "$worker_bin" -config "$dir/config.yaml") </dev/null >/dev/null 2>"$dir/worker.log" &
worker_pid=$!
say "worker started (pid $worker_pid)"

# Tells what happened since the last look: worker log lines, time-share
# records, coordinator requests (with what the coordinator recorded).
seen_worker=0 seen_share=0 seen_coord=0 beats=0 accepted=0 beats_after_last=0
# new_lines FILE VAR: puts the complete lines of FILE after the first ${!VAR}
# into NEW and moves VAR past them.
new_lines() {
  local file=$1 var=$2
  NEW=()
  [ -f "$file" ] || return 0
  mapfile -t -s "${!var}" NEW <"$file"
  # A line still being written waits for the next look.
  if [ "${#NEW[@]}" -gt 0 ] && [ -n "$(tail -c 1 "$file")" ]; then unset 'NEW[-1]'; fi
  printf -v "$var" '%s' "$((${!var} + ${#NEW[@]}))"
}
look() {
  local line state id address gpu
  new_lines "$dir/worker.log" seen_worker
  for line in "${NEW[@]}"; do
    line=${line#????/??/?? ??:??:?? }
    case "$line" in
      "worker "*" address "*" gpu "*)
        # worker ID address ADDRESS gpu MODEL MEMORY
        read -r _ id _ address _ gpu <<<"$line"
        if [ "$id" = "$address" ]; then say "worker $address, gpu $gpu"; else say "worker $id (address $address), gpu $gpu"; fi ;;
      "worker registered with coordinator"*) say "registered with the coordinator" ;;
      "detected gpu"* | "execute job"* | "submit job"* | "poll job"* | "heartbeat:"* | "benchmark"* | "running 30s benchmark")
        say "$line" ;;
      "register"* | *"註冊"*) say "$line" ;;
    esac
  done
  new_lines "$dir/timeshare.log" seen_share
  for line in "${NEW[@]}"; do
    case "$(jq -r .event <<<"$line")" in
      job_start) say "job $(jq -r .job_id <<<"$line") started" ;;
      job_finish) say "job $(jq -r .job_id <<<"$line") finished in $(jq -r '.duration_sec | . * 10 | round / 10' <<<"$line")s" ;;
      job_error) say "job $(jq -r .job_id <<<"$line") failed after $(jq -r '.duration_sec | . * 10 | round / 10' <<<"$line")s" ;;
    esac
  done
  new_lines "$dir/coordinator.log" seen_coord
  for line in "${NEW[@]}"; do
    line=${line#????/??/?? ??:??:?? }
    case "$line" in
      "POST /api/gpu/heartbeat 200")
        beats=$((beats + 1))
        beats_after_last=$((beats_after_last + 1))
        state=$(curl -sf "$url/state" | jq -r '.heartbeats[] | "\(.state) (busy \(.busy))"' | head -1)
        say "heartbeat $beats: $state" ;;
      "GET /api/gpu/job 200") say "the coordinator handed out a job" ;;
      "POST /api/gpu/result 200")
        accepted=$((accepted + 1))
        beats_after_last=0
        say "result accepted: $(curl -sf "$url/state" | jq -r '.results | to_entries | last | "job \(.key): \(.value | tostring | .[0:100])"')" ;;
      "POST /api/gpu/benchmark 200") say "benchmark accepted: $(curl -sf "$url/state" | jq -c '.benchmarks[]')" ;;
      "POST "*" 4"* | "GET "*" 4"*) say "the coordinator refused: $line" ;;
    esac
  done
}

# What `-status` says now: "state (reason): sentence".
status_now() {
  "${worker_env[@]}" "$worker_bin" -status -json 2>/dev/null |
    jq -r 'if .running then "\(.state) (\(.reason)): \(.reasonEn)" else "no worker running" end'
}
# tell_status WANT: says what -status says once it begins with WANT
# ("mining (earning)"), and nothing it said just before.
last_status=""
tell_status() {
  local now
  now=$(status_now)
  [[ $now == "$1"* ]] || return 1
  [ "$now" = "$last_status" ] || say "-status: $now"
  last_status=$now
}

# With idle work: the miner mines, then the jobs come; after them it mines
# again.
phase=mine
[ -n "$idle_pid" ] || phase=jobs
while :; do
  look
  kill -0 "$worker_pid" 2>/dev/null || {
    worker_pid=""
    fail "the worker ended on its own: $(tail -5 "$dir/worker.log")"
  }
  case "$phase" in
    mine)
      if tell_status "mining (earning)"; then
        say "the idle GPU mines: handing the coordinator $job_count job(s)"
        jq -c '.[]' "$dir/jobs.json" | while read -r job; do curl -sf -d "$job" "$url/jobs" >/dev/null; done
        phase=jobs
      fi ;;
    jobs)
      [ -z "$idle_pid" ] || tell_status "busy (working)" || true
      if [ "$accepted" -ge "$job_count" ] && [ "$beats_after_last" -ge 1 ]; then
        say "queue done: $accepted of $job_count result(s) accepted, $beats heartbeat(s)"
        [ -n "$idle_pid" ] || break
        phase=again
      fi ;;
    again)
      if tell_status "mining (earning)"; then
        say "the miner is back on the idle GPU"
        break
      fi ;;
  esac
  sleep 0.5
done
