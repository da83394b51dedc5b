#!/usr/bin/env bash
# The Windows setup's round trip under Wine, in a fresh prefix: signed with a
# throwaway code-signing certificate made here and time-stamped by a local
# RFC 3161 service (every signature and time stamp is checked with
# osslsigncode against them; a key in a PKCS#11 token, SoftHSM's, signs
# too; signing without a time stamp is refused), a silent
# install (/S) puts the worker into %LOCALAPPDATA%\Programs\ZENT GPU Worker
# with its Start-menu entry and the uninstaller under HKCU, and starts it;
# the running worker writes its first-start files and Run value and
# registers with the reference coordinator; a second silent install stops it
# and a card's worker beside it (each found through the record it publishes)
# through their tray windows, replaces it and starts it again; a silent
# uninstall stops it the same way, removes the program, the entry, the Run
# value and the uninstall key, and keeps worker.key and config.yaml.
#   scripts/test-installer.sh [windows-build-dir] [linux-build-dir]
# The Windows build gives the worker (make windows), the Linux build the
# reference coordinator.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh

win_dir=${1:-build-windows}
linux_dir=${2:-build}
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
exe="$win_dir/zent-gpu-worker.exe"
[ -f "$exe" ] || fail "no $exe (make windows builds it)"
[ -x "$linux_dir/tools/zent-coordinator" ] || fail "no $linux_dir/tools/zent-coordinator (make build builds it)"
version=$(zent_version)

work=$(mktemp -d /tmp/zent-installer.XXXXXX)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
# No Mono or Gecko prompts; no menu entries written into this machine's
# desktop for the Start-menu shortcut.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
coordinator=""
tsa=""
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  [ -z "$coordinator" ] || kill -TERM "$coordinator" 2>/dev/null || true
  [ -z "$tsa" ] || kill -TERM "$tsa" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Half a signing configuration is refused before anything is built.
if SIGN_CERT=/dev/null bash scripts/build-installer.sh "$exe" "$work" >/dev/null 2>"$work/half.err"; then
  fail "a certificate without its key was accepted"
fi
grep -q 'SIGN_CERT and SIGN_KEY are given together' "$work/half.err" || fail "half a signing configuration: $(cat "$work/half.err")"
# A throwaway code-signing certificate, trusted by nothing but the checks
# below.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=ZENT GPU Worker test signing" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -keyout "$work/sign-key.pem" -out "$work/sign-cert.pem" 2>/dev/null || fail "openssl made no certificate"
# And a throwaway time-stamping service on loopback, with its own certificate.
mkdir -p "$work/tsa"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=ZENT GPU Worker test time stamps" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=critical,timeStamping" \
  -keyout "$work/tsa/tsa-key.pem" -out "$work/tsa/tsa-cert.pem" 2>/dev/null || fail "openssl made no TSA certificate"
python3 tests/peers/tsa-responder.py "$work/tsa" >"$work/tsa/port" 2>"$work/tsa/log" &
tsa=$!
for _ in $(seq 100); do [ -s "$work/tsa/port" ] && break; sleep 0.1; done
tsa_url="http://127.0.0.1:$(awk '{ print $2 }' "$work/tsa/port")"
export SIGN_CA="$work/sign-cert.pem" SIGN_TS_CA="$work/tsa/tsa-cert.pem"
# A release signature with no time stamp would die with its certificate:
# refused, and nothing is left half-signed.
cp "$exe" "$work/untimed.exe"
if SIGN_CERT="$work/sign-cert.pem" SIGN_KEY="$work/sign-key.pem" bash scripts/sign-exe.sh "$work/untimed.exe" \
  2>"$work/untimed.err"; then
  fail "signing without a time-stamping service was accepted"
fi
grep -q "SIGN_TS names no RFC 3161 time-stamping service" "$work/untimed.err" || fail "untimed: $(cat "$work/untimed.err")"
cmp -s "$exe" "$work/untimed.exe" || fail "a refused signing changed the file"
setup=$(SIGN_CERT="$work/sign-cert.pem" SIGN_KEY="$work/sign-key.pem" SIGN_TS="$tsa_url" \
  bash scripts/build-installer.sh "$exe" "$work")
echo "== $(basename "$setup") ($(stat -c %s "$setup") bytes)"
# signed FILE: its Authenticode signature is whole, made with the throwaway
# certificate, and time-stamped by the throwaway service.
signed() {
  osslsigncode verify -CAfile "$work/sign-cert.pem" -TSA-CAfile "$work/tsa/tsa-cert.pem" -in "$1" \
    >"$work/verify.out" 2>&1 || fail "$1 is not signed as it should be: $(tail -n 5 "$work/verify.out")"
  grep -q "Timestamp Server Signature verification: ok" "$work/verify.out" ||
    fail "$1 carries no time stamp that verifies: $(grep -i -m 3 timestamp "$work/verify.out")"
}
signed "$setup"
signed "$work/setup-payload/zent-gpu-worker.exe"
grep -q "tsa: request" "$work/tsa/log" || fail "no time stamp was asked of the local service"
echo "  the setup and the worker it carries are signed and time-stamped"
# The same key held in a PKCS#11 token (SoftHSM, a stand-in for the
# hardware a code-signing key must now live in) signs as well.
mkdir -p "$work/hsm/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$work/hsm/tokens" >"$work/hsm/softhsm2.conf"
export SOFTHSM2_CONF="$work/hsm/softhsm2.conf"
softhsm2-util --init-token --free --label zent --pin 1234 --so-pin 5678 >/dev/null || fail "no SoftHSM token"
openssl pkcs8 -topk8 -nocrypt -in "$work/sign-key.pem" -out "$work/hsm/key.p8"
softhsm2-util --import "$work/hsm/key.p8" --token zent --label signing --id 01 --pin 1234 >/dev/null ||
  fail "SoftHSM took no key"
cp "$exe" "$work/token.exe"
SIGN_CERT="$work/sign-cert.pem" SIGN_KEY="pkcs11:token=zent;object=signing;type=private" SIGN_TS="$tsa_url" \
  SIGN_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so SIGN_PKCS11_PIN=1234 bash scripts/sign-exe.sh "$work/token.exe" ||
  fail "the key in the PKCS#11 token did not sign"
signed "$work/token.exe"
echo "  a key in a PKCS#11 token signs the same way"
"$wine" wineboot --init >/dev/null 2>&1 || true
# A CI machine has no X display: Wine's null display driver still gives
# programs their hidden windows and window messages, which the tray window
# and the uninstaller's WM_CLOSE need.
"$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
# Programs started from now on take it; the desktop process of the boot has
# the old one until the server has ended.
timeout 60 "$wineserver" -w || fail "the prefix did not settle after its boot"

# Windows paths of this prefix's user, and their Linux names.
winvar() { "$wine" cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
unix_path() { "$wine" winepath -u "$1" 2>/dev/null | tr -d '\r'; }
regvalue() { # KEY VALUE: the data of a registry value, empty when absent
  "$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
local_appdata=$(winvar LOCALAPPDATA)
install_win="$local_appdata\\Programs\\ZENT GPU Worker"
install_dir=$(unix_path "$install_win")
appdata=$(unix_path "$(winvar APPDATA)")
shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/ZENT GPU Worker.lnk"
key="$appdata/ZENT/gpu-share/worker.key"
uninst_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\ZENT GPU Worker'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

"$linux_dir/tools/zent-coordinator" >"$work/coord.out" 2>"$work/coord.err" &
coordinator=$!
wait_for 20 grep -q '^listening on ' "$work/coord.out" || fail "the coordinator did not start"
# The setup passes its environment on to the worker it starts.
export ZENT_SERVER_ENDPOINT
ZENT_SERVER_ENDPOINT=$(sed -n 's/^listening on //p' "$work/coord.out")
worker_log="$install_dir/logs/worker.log"
# The worker's last lines, for a failure's message.
worker_tail() { tail -n 20 "$worker_log" 2>/dev/null || echo "(no $worker_log)"; }

echo "== silent install"
"$wine" "$setup" /S || fail "the setup failed"
for f in zent-gpu-worker.exe zent-gpu-worker.com uninstall.exe; do
  [ -f "$install_dir/$f" ] || fail "no $install_win\\$f"
done
cmp -s "$work/setup-payload/zent-gpu-worker.exe" "$install_dir/zent-gpu-worker.exe" ||
  fail "the installed program is not the stripped copy of the one built"
[ -f "$shortcut" ] || fail "no Start-menu entry"
[ "$(regvalue "$uninst_key" UninstallString)" = "\"$install_win\\uninstall.exe\"" ] ||
  fail "UninstallString is \"$(regvalue "$uninst_key" UninstallString)\""
[ "$(regvalue "$uninst_key" DisplayVersion)" = "$version" ] || fail "DisplayVersion is not $version"
[ "$(regvalue "$uninst_key" InstallLocation)" = "$install_win" ] || fail "InstallLocation is not $install_win"
signed "$install_dir/uninstall.exe"
signed "$install_dir/zent-gpu-worker.com"
echo "  installed in $install_win (zent-gpu-worker.exe $(stat -c %s "$install_dir/zent-gpu-worker.exe") bytes," \
  "uninstall.exe $(stat -c %s "$install_dir/uninstall.exe") bytes), Start-menu entry and uninstall key present"

# The worker started by the setup: its Run value, first-start files and
# registration.
run_command="\"$install_win\\zent-gpu-worker.exe\" -autostart"
run_value_written() { [ -n "$(regvalue "$run_key" "ZENT GPU Worker")" ]; }
wait_for 120 run_value_written || fail "the started program wrote no Run value"
[ "$(regvalue "$run_key" "ZENT GPU Worker")" = "$run_command" ] ||
  fail "Run value is \"$(regvalue "$run_key" "ZENT GPU Worker")\", not \"$run_command\""
wait_for 60 test -f "$install_dir/config.yaml" -a -f "$key" || fail "the started program wrote no config.yaml or worker.key"
beating() { [ "$(curl -sf "$ZENT_SERVER_ENDPOINT/state" | jq '.heartbeats | length')" = 1 ]; }
wait_for 120 beating || fail "the installed worker did not register and beat; its log ends:
$(worker_tail)"
echo "  the worker started, registered as $(curl -sf "$ZENT_SERVER_ENDPOINT/state" | jq -r '.workers | keys[0]') and beats"

# How many times the worker was stopped through its tray window.
closes() { grep -c 'shutdown (WM_CLOSE)' "$worker_log" || true; }
key_sum=$(sha256sum <"$key")
config_sum=$(sha256sum <"$install_dir/config.yaml")

# A card's worker of this user beside it: the test stand-in, which takes
# the card's lock, publishes its record and closes on its tray window's
# WM_CLOSE as a worker does (a card needs a GPU, which Wine has not).
records="$(unix_path "$local_appdata")/ZENT/gpu-share/workers"
record_count() { find "$records" -name '*.json' 2>/dev/null | wc -l; }
"$wine" "$win_dir/tests/instance_tray_win.exe" ZENTGPUWorkerTray gpu-GPU-installer-test -gpu 1 >"$work/card.out" 2>&1 &
card_worker=$!
two_records() { [ "$(record_count)" = 2 ]; }
wait_for 60 two_records || fail "the worker and the card's stand-in did not both publish a record ($(record_count))"

echo "== silent install over the running program"
"$wine" "$setup" /S || fail "the second setup failed"
# The card's worker was stopped in an orderly way too (exit 0), not ended.
card_done() { ! kill -0 "$card_worker" 2>/dev/null; }
wait_for 30 card_done || fail "the second setup did not stop the card's worker"
wait "$card_worker" || fail "the card's worker was ended, not stopped through its window"
[ "$(closes)" = 1 ] || fail "the second setup did not stop the running program through its tray window; the worker's log ends:
$(worker_tail)"
# How many times the worker got as far as its address. It holds its
# instance mutex from its first moment but opens the tray window a little
# later, so the uninstall below may well come in between.
starts() { grep -c '^[0-9/]* [0-9:]* worker .* address .* gpu ' "$worker_log" || true; }
started_again() { [ "$(starts)" = 2 ]; }
wait_for 120 started_again || fail "the second setup did not start the program again"
[ "$(sha256sum <"$key")" = "$key_sum" ] || fail "the second setup changed worker.key"
[ "$(sha256sum <"$install_dir/config.yaml")" = "$config_sum" ] || fail "the second setup changed config.yaml"
echo "  the running program and a card's worker were stopped, the program replaced and started again; key and config.yaml unchanged"

echo "== silent uninstall"
"$wine" "$install_dir/uninstall.exe" /S || fail "the uninstaller failed"
# The uninstaller runs on from a copy of itself; the stopped program ends
# too. Every program of the prefix has ended when the server has.
timeout 90 "$wineserver" -w || fail "programs still run 90 s after the uninstall"
for f in zent-gpu-worker.exe zent-gpu-worker.com uninstall.exe; do
  [ ! -e "$install_dir/$f" ] || fail "$install_win\\$f is still there"
done
[ ! -e "$shortcut" ] || fail "the Start-menu entry is still there"
[ -z "$(regvalue "$uninst_key" UninstallString)" ] || fail "the uninstall key is still there"
[ -z "$(regvalue "$run_key" "ZENT GPU Worker")" ] || fail "the Run value is still there"
[ "$(sha256sum <"$key")" = "$key_sum" ] || fail "worker.key was changed or removed"
[ "$(sha256sum <"$install_dir/config.yaml")" = "$config_sum" ] || fail "config.yaml was changed or removed"
[ "$(closes)" = 2 ] || fail "the uninstaller did not stop the program through its tray window; the worker's log ends:
$(worker_tail)"
echo "  stopped through the tray window; program, entry, Run value and uninstall key gone; worker.key and config.yaml kept"
echo "installer test passed"
