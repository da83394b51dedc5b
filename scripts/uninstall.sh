#!/usr/bin/env bash
# `make uninstall`: removes what running the worker from a build of this
# checkout (`make run`) wrote: the sign-in entry that starts that build's
# worker, and the config.yaml, logs, time-share log and work folder its first
# start put beside it. worker.key and registration.json stay: the key is the
# worker's identity and payout address, and a new key would be a new worker.
#   scripts/uninstall.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(realpath -m "${1:-build}")
worker="$build_dir/zent-gpu-worker"

# Where the worker itself looks: $XDG_CONFIG_HOME when it is an absolute path.
config_home=${XDG_CONFIG_HOME:-}
[[ "$config_home" == /* ]] || config_home="$HOME/.config"
identity="$config_home/ZENT/gpu-share"

# A running worker holds its instance lock; its files are not taken from under it.
lock="$identity/ZENT-GPU-Worker-$(id -u).lock"
if [ -f "$lock" ] && ! flock -n "$lock" true; then
  echo "a worker is running: stop it first (Ctrl+C where it runs, or kill -TERM its process)" >&2
  exit 1
fi

# The program an entry's Exec line starts: its first argument, with the
# desktop entry's quoting undone.
entry_program() {
  local exec rest c program=""
  exec=$(awk '/^\[/ { main = ($0 == "[Desktop Entry]") } main && /^Exec=/ { sub(/^Exec=/, ""); print; exit }' "$1" |
    sed 's/\\\\/\\/g')
  if [[ "$exec" == \"* ]]; then
    rest=${exec:1}
    while [ -n "$rest" ]; do
      c=${rest:0:1}
      rest=${rest:1}
      if [ "$c" = '"' ]; then break; fi
      if [ "$c" = '\' ]; then c=${rest:0:1} rest=${rest:1}; fi
      program+=$c
    done
  else
    program=${exec%%[[:space:]]*}
  fi
  printf '%s\n' "${program//%%/%}"
}

entry="$config_home/autostart/zent-gpu-worker.desktop"
if [ -f "$entry" ]; then
  program=$(entry_program "$entry")
  if [ "$(realpath -m -- "$program")" = "$worker" ]; then
    rm -f -- "$entry"
    echo "removed the sign-in entry $entry"
  else
    echo "kept the sign-in entry $entry: it starts $program, not $worker"
  fi
fi

for f in config.yaml logs work timeshare.log; do
  if [ -e "$build_dir/$f" ]; then
    rm -rf -- "${build_dir:?}/$f"
    echo "removed $build_dir/$f"
  fi
done

if [ -f "$identity/worker.key" ]; then
  echo "kept $identity/worker.key: the worker's identity and payout address."
  echo "  Back it up and never share it; delete it only to give up this worker and what it earned."
fi
