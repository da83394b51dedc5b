#!/usr/bin/env bash
# Signs Windows programs in place with Authenticode (osslsigncode), so that
# Windows names their publisher instead of warning of an unknown one, and
# checks each signature before the signed file replaces the unsigned one.
#   SIGN_CERT=cert.pem SIGN_KEY=key.pem SIGN_TS=http://tsa.example scripts/sign-exe.sh FILE...
#
# SIGN_CERT      the code-signing certificate and its chain (PEM or DER).
# SIGN_KEY       its private key: a key file, or with SIGN_PKCS11_MODULE the
#                key's PKCS#11 URI ("pkcs11:token=…;object=…;type=private").
# SIGN_PKCS11_MODULE  the PKCS#11 module of the hardware token or HSM that
#                holds the key (code-signing keys must live in hardware);
#                SIGN_PKCS11_PIN its PIN, SIGN_PKCS11_ENGINE the OpenSSL
#                engine when Debian's libengine-pkcs11-openssl is not meant.
# SIGN_TS        one or more RFC 3161 time-stamping services (separated by
#                blanks), tried in turn. A signature without a time stamp is
#                valid only until the certificate expires, after which Windows
#                treats every release signed with it as unsigned, so signing
#                refuses to go on without one; SIGN_NO_TIMESTAMP=1 signs a
#                build that is not a release without it. SIGN_TIMESTAMP_URL,
#                the earlier name, is still read.
# SIGN_CA        the root certificates the signature must lead to (default:
#                the system's); SIGN_TS_CA those of the time stamp's.
set -euo pipefail

: "${SIGN_CERT:?SIGN_CERT names the code-signing certificate}"
: "${SIGN_KEY:?SIGN_KEY names the private key of the certificate}"
fail() {
  echo "sign-exe: $*" >&2
  exit 1
}
system_roots=/etc/ssl/certs/ca-certificates.crt
ts=${SIGN_TS:-${SIGN_TIMESTAMP_URL:-}}
if [ -z "$ts" ] && [ "${SIGN_NO_TIMESTAMP:-}" != 1 ]; then
  fail "SIGN_TS names no RFC 3161 time-stamping service: without a time stamp the signature dies with the" \
    "certificate (SIGN_NO_TIMESTAMP=1 signs a build that is not a release without one)"
fi
[ -n "$ts" ] || echo "sign-exe: NOT TIME-STAMPED: the signatures are valid only until $SIGN_CERT expires" >&2

key=(-key "$SIGN_KEY")
if [ -n "${SIGN_PKCS11_MODULE:-}" ]; then
  [ -f "$SIGN_PKCS11_MODULE" ] || fail "SIGN_PKCS11_MODULE: no file $SIGN_PKCS11_MODULE"
  key=(-pkcs11module "$SIGN_PKCS11_MODULE" -key "$SIGN_KEY")
  [ -z "${SIGN_PKCS11_ENGINE:-}" ] || key+=(-pkcs11engine "$SIGN_PKCS11_ENGINE")
  [ -z "${SIGN_PKCS11_PIN:-}" ] || key+=(-pass "$SIGN_PKCS11_PIN")
fi
stamp=()
for url in $ts; do stamp+=(-ts "$url"); done

for exe in "$@"; do
  if ! osslsigncode sign -certs "$SIGN_CERT" "${key[@]}" -h sha256 -n "ZENT GPU Worker" "${stamp[@]}" \
    -in "$exe" -out "$exe.signed" >&2; then
    rm -f "$exe.signed"
    fail "could not sign $exe"
  fi
  # osslsigncode's verify ends with success even when the time stamp fails
  # its check: its own line says how that went.
  verify=(verify -in "$exe.signed" -CAfile "${SIGN_CA:-$system_roots}")
  [ -z "$ts" ] || verify+=(-TSA-CAfile "${SIGN_TS_CA:-$system_roots}")
  if ! out=$(osslsigncode "${verify[@]}" 2>&1); then
    rm -f "$exe.signed"
    fail "the signature of $exe does not verify: $(tail -n 3 <<<"$out")"
  fi
  if [ -n "$ts" ] && ! grep -q "Timestamp Server Signature verification: ok" <<<"$out"; then
    rm -f "$exe.signed"
    fail "the time stamp of $exe does not verify: $(grep -i -m 3 'timestamp\|error' <<<"$out")"
  fi
  mv -f "$exe.signed" "$exe"
done
