#!/usr/bin/env bash
# make installer: the Windows setup program zent-gpu-worker-setup-<version>.exe
# (NSIS, which runs on Linux) around a Windows build of the worker.
#   [SIGN_CERT=cert.pem SIGN_KEY=key.pem] [SETUP_VERSION=x.y.z] scripts/build-installer.sh WORKER_EXE OUT_DIR
# Prints the setup program's path. The program it packages is a stripped
# copy, OUT_DIR/setup-payload/zent-gpu-worker.exe: the build's own file keeps
# its debug information (most of its size) for the debugger.
# SETUP_VERSION is the version the setup names, when WORKER_EXE was built
# with another than the sources' (the update tests' later release).
# With SIGN_CERT and SIGN_KEY the worker, the uninstaller and the setup are
# signed, time-stamped and checked (scripts/sign-exe.sh, which lists the
# other SIGN_ settings); without them the build says they are not.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh

exe=${1:?usage: build-installer.sh WORKER_EXE OUT_DIR}
out_dir=${2:?usage: build-installer.sh WORKER_EXE OUT_DIR}
[ -f "$exe" ] || fail "no $exe: build the Windows worker first"
version=${SETUP_VERSION:-$(zent_version)}
mkdir -p "$out_dir/setup-payload"
setup="$(realpath "$out_dir")/zent-gpu-worker-setup-$version.exe"
payload="$(realpath "$out_dir")/setup-payload/zent-gpu-worker.exe"
x86_64-w64-mingw32-strip -o "$payload" "$exe"
# The console companion beside the worker; it starts whatever worker is
# beside it, so a test's later release (built in tests/) takes the build's.
companion="$(dirname "$exe")/zent-gpu-worker.com"
[ -f "$companion" ] || companion="$(dirname "$exe")/../zent-gpu-worker.com"
[ -f "$companion" ] || fail "no zent-gpu-worker.com beside $exe: build the Windows worker first"
x86_64-w64-mingw32-strip -o "${payload%.exe}.com" "$companion"
sign=()
if [ -n "${SIGN_CERT:-}${SIGN_KEY:-}" ]; then
  [ -n "${SIGN_CERT:-}" ] && [ -n "${SIGN_KEY:-}" ] || fail "SIGN_CERT and SIGN_KEY are given together"
  [ -f "$SIGN_CERT" ] || fail "SIGN_CERT: no file $SIGN_CERT"
  SIGN_CERT=$(realpath "$SIGN_CERT")
  # With a PKCS#11 module the key is a token's URI, not a file.
  if [ -z "${SIGN_PKCS11_MODULE:-}" ]; then
    [ -f "$SIGN_KEY" ] || fail "SIGN_KEY: no file $SIGN_KEY"
    SIGN_KEY=$(realpath "$SIGN_KEY")
  fi
  export SIGN_CERT SIGN_KEY
  bash scripts/sign-exe.sh "$payload"
  bash scripts/sign-exe.sh "${payload%.exe}.com"
  # makensis runs it for the uninstaller and for the setup it writes.
  sign=(-DSIGN="bash '$(realpath scripts/sign-exe.sh)'")
  echo "installer: signing with $SIGN_CERT" >&2
else
  echo "installer: UNSIGNED: no SIGN_CERT and SIGN_KEY given, so the worker, the uninstaller and the setup" \
    "carry no signature (Windows warns of an unknown publisher, Smart App Control blocks them)" >&2
fi
# -WX: a warning is a fault in the script.
makensis -V2 -WX -DVERSION="$version" -DWORKER_EXE="$payload" -DOUTFILE="$setup" "${sign[@]}" \
  packaging/windows/installer.nsi >&2
echo "$setup"
