#!/usr/bin/env bash
# make installer: the Windows setup program zent-gpu-worker-setup-<version>.exe
# (NSIS, which runs on Linux) around a Windows build of the worker.
#   scripts/build-installer.sh WORKER_EXE OUT_DIR
# Prints the setup program's path. The program it packages is a stripped
# copy, OUT_DIR/setup-payload/zent-gpu-worker.exe: the build's own file keeps
# its debug information (most of its size) for the debugger.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh

exe=${1:?usage: build-installer.sh WORKER_EXE OUT_DIR}
out_dir=${2:?usage: build-installer.sh WORKER_EXE OUT_DIR}
[ -f "$exe" ] || fail "no $exe: build the Windows worker first"
version=$(zent_version)
mkdir -p "$out_dir/setup-payload"
setup="$(realpath "$out_dir")/zent-gpu-worker-setup-$version.exe"
payload="$(realpath "$out_dir")/setup-payload/zent-gpu-worker.exe"
x86_64-w64-mingw32-strip -o "$payload" "$exe"
# -WX: a warning is a fault in the script.
makensis -V2 -WX -DVERSION="$version" -DWORKER_EXE="$payload" -DOUTFILE="$setup" \
  packaging/windows/installer.nsi >&2
echo "$setup"
