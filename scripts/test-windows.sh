#!/usr/bin/env bash
# Cross-builds the host modules and their tests for 64-bit Windows with
# MinGW-w64 and runs every test program under Wine, in a Wine prefix made
# fresh for this run inside the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build-windows}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
wine=/usr/lib/wine/wine64

utf8proc_src=$(scripts/fetch-windows-sources.sh "$build_dir/_deps")
cmake -S . -B "$build_dir" \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DZENT_UTF8PROC_SOURCE_DIR="$utf8proc_src"
cmake --build "$build_dir" -j "$jobs"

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
