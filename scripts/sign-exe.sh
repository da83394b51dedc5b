#!/usr/bin/env bash
# Signs Windows programs in place with Authenticode (osslsigncode), so that
# Windows names their publisher instead of warning of an unknown one.
#   SIGN_CERT=cert.pem SIGN_KEY=key.pem scripts/sign-exe.sh FILE...
# SIGN_CERT holds the code-signing certificate and its chain (PEM or DER),
# SIGN_KEY its private key. SIGN_TIMESTAMP_URL, when set, names the RFC 3161
# time-stamping service that keeps the signature valid after the
# certificate expires. The signed copy replaces a file only once it is whole.
set -euo pipefail

: "${SIGN_CERT:?SIGN_CERT names the code-signing certificate}"
: "${SIGN_KEY:?SIGN_KEY names the private key of the certificate}"
for exe in "$@"; do
  args=(sign -certs "$SIGN_CERT" -key "$SIGN_KEY" -h sha256 -n "ZENT GPU Worker" -in "$exe" -out "$exe.signed")
  [ -z "${SIGN_TIMESTAMP_URL:-}" ] || args+=(-ts "$SIGN_TIMESTAMP_URL")
  if ! osslsigncode "${args[@]}" >&2; then
    rm -f "$exe.signed"
    echo "sign-exe: could not sign $exe" >&2
    exit 1
  fi
  mv -f "$exe.signed" "$exe"
done
