#!/usr/bin/env bash
# make installer: the Windows setup program zent-gpu-worker-setup-<version>.exe
# (NSIS, which runs on Linux) around a Windows build of the worker.
#   scripts/build-installer.sh WORKER_EXE OUT_DIR
# Prints the setup program's path.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh

exe=${1:?usage: build-installer.sh WORKER_EXE OUT_DIR}
out_dir=${2:?usage: build-installer.sh WORKER_EXE OUT_DIR}
[ -f "$exe" ] || fail "no $exe: build the Windows worker first"
version=$(zent_version)
mkdir -p "$out_dir"
setup="$(realpath "$out_dir")/zent-gpu-worker-setup-$version.exe"
# -WX: a warning is a fault in the script.
makensis -V2 -WX -DVERSION="$version" -DWORKER_EXE="$(realpath "$exe")" -DOUTFILE="$setup" \
  packaging/windows/installer.nsi >&2
echo "$setup"
