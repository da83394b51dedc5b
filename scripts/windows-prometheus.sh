#!/usr/bin/env bash
# Builds prometheus-cpp's core library (the metric families and the text
# format; no HTTP server, no push) for 64-bit Windows with Debian's
# MinGW-w64, from Debian's own prometheus-cpp source package, and prints the
# installation prefix (include/, lib/).
#
# It is a stage of its own beside scripts/windows-deps.sh, cached under
#   ${ZENT_WINDOWS_PROMETHEUS_CACHE:-/var/cache/zent-windows-prometheus}/<key>
# and keyed by its own inputs only (the source version, the toolchain, this
# script and the toolchain file), so adding it or changing it never rebuilds
# the other Windows libraries. Concurrent callers wait for one another on a
# lock; any clone or work tree on the machine reuses a finished prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
src_root=$PWD
source scripts/debian-sources.sh

cache_root=${ZENT_WINDOWS_PROMETHEUS_CACHE:-/var/cache/zent-windows-prometheus}
jobs=${JOBS:-2}
toolchain=$src_root/cmake/mingw-w64.cmake

say() { echo "windows-prometheus: $*" >&2; }

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9

debian_sources "$cache_root/apt" 1440
inputs() {
  echo "prometheus-cpp $(debian_source_version prometheus-cpp)"
  dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  cmake --version | head -n1
  sha256sum < "$src_root/scripts/windows-prometheus.sh"
  sha256sum < "$toolchain"
}
manifest=$(inputs)
key=$(sha256sum <<<"$manifest" | cut -c1-16)
prefix=$cache_root/$key

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

say "building into $prefix"
start=$(date +%s)
rm -rf "$prefix" "$prefix.build"
work=$prefix.build
mkdir -p "$work"
(cd "$work" && apt-get "${apt_opts[@]}" source -qq prometheus-cpp >&2)
source_dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'prometheus-cpp-*' | head -n1)
launcher=""
if command -v ccache >/dev/null 2>&1; then launcher=ccache; fi

nice -n 10 cmake -S "$source_dir" -B "$work/build" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" -DBUILD_SHARED_LIBS=OFF \
  -DENABLE_PULL=OFF -DENABLE_PUSH=OFF -DENABLE_COMPRESSION=OFF -DENABLE_TESTING=OFF \
  -DUSE_THIRDPARTY_LIBRARIES=OFF -DGENERATE_PKGCONFIG=OFF -Wno-dev >"$work/build.log" 2>&1 &&
  nice -n 10 cmake --build "$work/build" -j "$jobs" --target install >>"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; exit 1; }

echo "$manifest" > "$prefix/manifest.txt"
rm -rf "$work"
touch "$prefix/.complete"
say "built in $(($(date +%s) - start)) s"
echo "$prefix"
