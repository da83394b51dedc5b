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
trap '/usr/lib/wine/wineserver64 -k >/dev/null 2>&1 || true' EXIT
"$wine" wineboot --init >/dev/null 2>&1 || true
(cd "$build_dir" && ctest --output-on-failure -j "$jobs")
