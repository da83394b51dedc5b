#!/usr/bin/env bash
# Cross-builds the worker (build-windows/zent-gpu-worker.exe), every module
# and the Windows test programs for 64-bit Windows with MinGW-w64, runs every
# test program under Wine, in a Wine prefix made fresh for this run inside
# the build directory, and then the worker's whole life under Wine, driven
# from Linux by worker_wine_test of the Linux build (LINUX_BUILD_DIR, build
# by default).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build-windows}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
wine=/usr/lib/wine/wine64

linux_build=${LINUX_BUILD_DIR:-build}
JOBS=$jobs bash scripts/build-windows.sh "$build_dir"
cmake --build "$linux_build" -j "$jobs" --target worker_wine_test

export WINEPREFIX
WINEPREFIX="$(realpath "$build_dir")/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko: console test programs need neither, and Wine would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
# The tray's window, menu and notification icon need a display: a virtual X
# server of this run's own, on the first free display number.
xvfb_pid=
stop() {
  /usr/lib/wine/wineserver64 -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap stop EXIT
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
[ -s "$display_file" ] || { echo "test-windows: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$display_file")"
rm -f "$display_file"
"$wine" wineboot --init >/dev/null 2>&1 || true
# Wine's menu font draws Chinese through the fonts that Windows links to it;
# the prefix has none of them, so they stand for the Chinese font installed.
for linked in PMingLiU SimSun "MS UI Gothic"; do
  "$wine" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$linked" /d "WenQuanYi Micro Hei" /f >/dev/null 2>&1 || true
done
(cd "$build_dir" && ctest --output-on-failure -j "$jobs")
ZENT_WINDOWS_BUILD_DIR=$(realpath "$build_dir") ZENT_BUILD_DIR=$(realpath "$linux_build") ZENT_SOURCE_DIR=$PWD \
  "$linux_build/tests/worker_wine_test"
