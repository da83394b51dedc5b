#!/usr/bin/env bash
# Signed copies of a Windows program for the tests of the update's publisher
# check, made with throwaway certificates under a throwaway root:
#   scripts/sign-test-programs.sh PROGRAM.exe OUTDIR
# OUTDIR gets root.der (the root, for the test to trust), unsigned.exe,
# ours.exe and ours-renewed.exe (two certificates with the same subject and
# different keys, as a renewal gives), theirs.exe (another subject) and
# tampered.exe (ours.exe with one byte of its code changed after signing).
set -euo pipefail
program=$1
out=$2
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=ZENT test root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$tmp/root.key" -out "$tmp/root.pem" 2>/dev/null
# leaf NAME SUBJECT: a code-signing certificate issued by the root.
leaf() {
  openssl req -newkey rsa:2048 -nodes -subj "$2" -keyout "$tmp/$1.key" -out "$tmp/$1.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$tmp/ext"
  openssl x509 -req -in "$tmp/$1.csr" -CA "$tmp/root.pem" -CAkey "$tmp/root.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 30 -extfile "$tmp/ext" -out "$tmp/$1.pem" 2>/dev/null
  cat "$tmp/$1.pem" "$tmp/root.pem" >"$tmp/$1.chain"
}
leaf ours "/C=TW/O=ZENT Test Publisher/CN=ZENT Test Publisher"
leaf renewed "/C=TW/O=ZENT Test Publisher/CN=ZENT Test Publisher"
leaf theirs "/C=TW/O=Other Publisher/CN=Other Publisher"
sign() { osslsigncode sign -certs "$tmp/$1.chain" -key "$tmp/$1.key" -h sha256 -n "test" -in "$program" -out "$2" >/dev/null; }
openssl x509 -in "$tmp/root.pem" -outform DER -out "$out/root.der"
cp "$program" "$out/unsigned.exe"
sign ours "$out/ours.exe"
sign renewed "$out/ours-renewed.exe"
sign theirs "$out/theirs.exe"
cp "$out/ours.exe" "$out/tampered.exe"
# One byte of the first section's code (past the headers), which the
# signature's digest covers.
offset=$((0x600))
byte=$(od -An -tu1 -j "$offset" -N1 "$out/tampered.exe" | tr -d ' ')
printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of="$out/tampered.exe" bs=1 seek="$offset" conv=notrunc 2>/dev/null
