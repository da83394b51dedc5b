#!/usr/bin/env bash
# Cross-builds the worker (build-windows/zent-gpu-worker.exe), every module
# and the Windows test programs for 64-bit Windows with MinGW-w64, linked
# statically against the libraries scripts/windows-deps.sh and
# scripts/windows-prometheus.sh build (or find
# in its cache).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build-windows}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# One build of a tree at a time: CI starts this in the background while the
# Linux tree builds, and make test-windows later runs it again in front.
mkdir -p "$build_dir"
exec 8>"$build_dir/.build.lock"
flock 8

deps=$(JOBS=$jobs scripts/windows-deps.sh)
# prometheus-cpp's core (the metrics) is a cached stage of its own.
prometheus=$(JOBS=$jobs scripts/windows-prometheus.sh)
cmake -S . -B "$build_dir" \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DZENT_WINDOWS_DEPS="$deps" -DZENT_WINDOWS_PROMETHEUS="$prometheus"
cmake --build "$build_dir" -j "$jobs"
