#!/usr/bin/env bash
# Checks the Debian package the way a user meets it: its name and fields, its
# Depends against what the programs really link, an install into a throwaway
# root, the systemd user unit and the man page, the installed worker started
# from /usr/bin and by the unit's own command line against the packaged
# reference coordinator, and a removal that keeps the user's key and
# configuration. Prints the package's contents and sizes.
#   scripts/test-package.sh [build-dir]     (after `make package`)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh

# The installed tree is laid over /usr in a mount namespace of this script's
# own, so the unit is verified and the worker run at their real paths while
# the machine's /usr stays as it is.
[ "$(id -u)" -eq 0 ] || fail "run as root: the test mounts the installed tree in a private mount namespace"
if [ -z "${ZENT_PACKAGE_TEST_NS:-}" ]; then
  exec unshare --mount --propagation private env ZENT_PACKAGE_TEST_NS=1 bash "$0" "$@"
fi

build_dir=${1:-build}
version=$(zent_version)
arch=$(dpkg --print-architecture)
deb="$build_dir/zent-gpu-worker_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $deb (run make package)"

work=$(mktemp -d /tmp/zent-package.XXXXXX)
pids=()
overlay=""
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  [ -z "$overlay" ] || umount -l /usr
  rm -rf "$work"
}
trap cleanup EXIT
# The worker runs as another user when this runs as root; it must reach the
# installed tree.
chmod 755 "$work"

echo "== $deb ($(stat -c %s "$deb") bytes)"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = zent-gpu-worker ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version), the worker says $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is $(field Architecture)"
depends=$(field Depends)
echo "Depends: $depends"
echo "Installed-Size: $(field Installed-Size) KiB"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {printf "  %10d  %s\n", $3, substr($6, 2)}'

# Depends: package names only, alternatives and versions dropped.
mapfile -t dep_names < <(tr ',' '\n' <<<"$depends" | sed 's/|.*//; s/(.*//; s/[[:space:]]//g' | sed '/^$/d')
for p in "${dep_names[@]}"; do
  case "$p" in
    *-dev | cmake | g++* | gcc* | make | pkg-config) fail "Depends names the build package $p" ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    fail "Depends names $p, which is not installed here"
done

# Every library a packaged program links (its own NEEDED entries; what those
# libraries need is their packages' business) comes from a package in Depends.
unpacked="$work/unpacked"
dpkg-deb -x "$deb" "$unpacked"
owner_of() {
  local path=$1 alt
  alt=${path#/usr}
  [ "$alt" = "$path" ] && alt="/usr$path"
  dpkg -S "$path" 2>/dev/null || dpkg -S "$alt" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null
}
while IFS= read -r -d '' f; do
  file -b "$f" | grep -q '^ELF' || continue
  name=${f#"$unpacked"}
  file -b "$f" | grep -q 'not stripped' && fail "$name is not stripped"
  resolved=$(ldd "$f")
  for soname in $(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(awk -v s="$soname" '$1 == s && $3 ~ /^\// {print $3}' <<<"$resolved")
    [ -n "$path" ] || fail "$name needs $soname, which is not found here"
    pkg=$(owner_of "$path" | head -1 | cut -d: -f1) || true
    [ -n "$pkg" ] || fail "no package owns $path"
    printf '%s\n' "${dep_names[@]}" | grep -qx "$pkg" ||
      fail "$name links $soname from $pkg, which Depends does not name"
  done
done < <(find "$unpacked" -type f -print0)

echo "== install into a throwaway root"
root="$work/root"
mkdir -p "$root"/var/lib/dpkg/{info,updates,triggers}
: >"$root/var/lib/dpkg/status"
chmod 755 "$root"
# The root holds nothing else, so the dependencies (checked above against
# this machine, which runs the programs below) cannot be met inside it.
dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" >"$work/dpkg.log" 2>&1 ||
  fail "dpkg -i: $(cat "$work/dpkg.log")"
mapfile -t files < <(dpkg --root="$root" -L zent-gpu-worker | while read -r p; do [ -d "$root$p" ] || echo "$p"; done | sort)
printf '  %s\n' "${files[@]}"
required=(/usr/bin/zent-gpu-worker /usr/lib/systemd/user/zent-gpu-worker.service
  /usr/lib/systemd/user/zent-gpu-worker@.service
  /usr/lib/zent-gpu-worker/zent-coordinator /usr/share/man/man1/zent-gpu-worker.1.gz)
for r in "${required[@]}"; do
  printf '%s\n' "${files[@]}" | grep -qx "$r" || fail "the package does not install $r"
done
for f in "${files[@]}"; do
  printf '%s\n' "${required[@]}" | grep -qx "$f" || [[ "$f" == /usr/lib/zent-gpu-worker/* ]] ||
    fail "the package installs $f, which it should not"
done
# Read-only: nothing run below can write into the installed tree.
mount -t overlay zent-package -o "lowerdir=$root/usr:/usr" /usr
overlay=1

echo "== man page and unit"
[ "$(man -w zent-gpu-worker)" = /usr/share/man/man1/zent-gpu-worker.1.gz ] || fail "man does not find the page"
man_errors=$(zcat /usr/share/man/man1/zent-gpu-worker.1.gz | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1)
[ -z "$man_errors" ] || fail "groff: $man_errors"
unit=/usr/lib/systemd/user/zent-gpu-worker.service
mkdir -m 700 "$work/runtime"
XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user --man=yes verify "$unit" ||
  fail "systemd-analyze verify refused the unit"
# The per-card template, verified with a made-up instance name.
XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user --man=yes verify /usr/lib/systemd/user/zent-gpu-worker@.service ||
  fail "systemd-analyze verify refused the per-card template unit"
grep -qx 'ExecStart=/usr/bin/zent-gpu-worker -autostart -gpu %i' /usr/lib/systemd/user/zent-gpu-worker@.service ||
  fail "the per-card template does not start the worker for its instance's card"

# The values a start by the unit uses, with the user's specifiers expanded.
unit_value() { sed -n "s/^$1=//p" "$unit"; }
expand() { sed "s|%E|$home/.config|g; s|%h|$home|g; s|%%|%|g" <<<"$1"; }
[ "$(unit_value KillMode)" = mixed ] || fail "KillMode is not mixed"
[ "$(unit_value Restart)" = on-failure ] || fail "Restart is not on-failure"
stop_limit=$(unit_value TimeoutStopSec | sed 's/s$//')
[ "$stop_limit" -ge 25 ] || fail "TimeoutStopSec=$stop_limit leaves no room for the 10 s miner stop and the 10 s service wait"

echo "== the installed worker against the packaged coordinator"
home="$work/home"
mkdir -p "$home"
# The worker runs as a user (nobody) with a home of its own.
chown 65534:65534 "$home"
as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
/usr/lib/zent-gpu-worker/zent-coordinator >"$work/coord.out" 2>"$work/coord.err" &
coordinator=$!
pids+=("$coordinator")
wait_for 20 grep -q '^listening on ' "$work/coord.out" || fail "the coordinator did not start"
url=$(sed -n 's/^listening on //p' "$work/coord.out")
beat() { curl -sf "$url/state" | jq -r --arg k "$1" '.heartbeats[]?[$k]' | head -1; }

# starts the installed worker with `env` settings and arguments; sets $worker
start_worker() {
  local log=$1
  shift
  (cd "$home" && exec "${as_user[@]}" env -i HOME="$home" PATH=/usr/bin:/bin ZENT_LOG_FILE=off "$@") \
    </dev/null >"$log" 2>&1 &
  worker=$!
  pids+=("$worker")
}
# stops it as systemd would and checks the stop: status 0 within the limit
stop_worker() {
  kill -TERM "$worker"
  local started=$SECONDS status=0
  wait_for "$stop_limit" ended "$worker" || fail "the worker did not stop within ${stop_limit}s"
  wait "$worker" || status=$?
  [ "$status" -eq 0 ] || fail "the worker stopped with status $status"
  echo "  stopped with status 0 in $((SECONDS - started))s"
}

# A first start from /usr/bin, as a user would type it: the program's folder
# is not writable, so config.yaml goes to ~/.config/zent-gpu-worker.
start_worker "$work/first.log" /usr/bin/zent-gpu-worker -server "$url"
one_worker_beats() { [ "$(curl -sf "$url/state" | jq '.heartbeats | length')" = 1 ]; }
wait_for 60 one_worker_beats ||
  fail "the installed worker did not register and beat: $(cat "$work/first.log")"
[ "$(beat version)" = "$version" ] || fail "heartbeat version $(beat version)"
[ "$(beat launchMode)" = manual ] || fail "a start from a shell without a terminal reports $(beat launchMode)"
config="$home/.config/zent-gpu-worker/config.yaml"
key="$home/.config/ZENT/gpu-share/worker.key"
for f in "$config" "$key" "$home/.config/ZENT/gpu-share/registration.json"; do
  [ -f "$f" ] || fail "the first start wrote no $f"
done
echo "  registered as $(curl -sf "$url/state" | jq -r '.workers | keys[0]'), config $config"
stop_worker
# A start by hand keeps the worker's own sign-in entry (autostart is on by default).
entry="$home/.config/autostart/zent-gpu-worker.desktop"
[ -f "$entry" ] || fail "the start by hand wrote no sign-in entry $entry"

# A start by the unit: its command line and environment, with the
# INVOCATION_ID systemd gives every unit it runs. The configuration of the
# first start is reused, and the sign-in entry goes: the service starts the
# worker at sign-in, and the entry would start a second copy beside it.
mapfile -t unit_env < <(unit_value Environment | while read -r e; do expand "$e"; done)
read -r -a exec_start <<<"$(expand "$(unit_value ExecStart)")"
start_worker "$work/unit.log" "${unit_env[@]}" INVOCATION_ID="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" \
  ZENT_SERVER_ENDPOINT="$url" "${exec_start[@]}"
beats_as_autostart() { [ "$(beat launchMode)" = autostart ]; }
wait_for 60 beats_as_autostart ||
  fail "a start by the unit did not beat with launchMode autostart: $(cat "$work/unit.log")"
grep -q "using config $config\$" "$work/unit.log" || fail "the unit's start did not reuse $config"
[ ! -e "$entry" ] || fail "a start by the unit left the sign-in entry $entry"
echo "  the unit's start beats with launchMode autostart and removed the sign-in entry"
stop_worker

echo "== remove the package"
kill -TERM "$coordinator"
wait "$coordinator" || fail "the coordinator did not stop cleanly"
# Lazily: umount itself runs from the overlay.
umount --lazy /usr
overlay=""
key_sum=$(sha256sum <"$key")
config_sum=$(sha256sum <"$config")
dpkg --root="$root" --force-script-chrootless --purge zent-gpu-worker >"$work/purge.log" 2>&1 ||
  fail "dpkg --purge: $(cat "$work/purge.log")"
grep -qF 'rm -f "${XDG_CONFIG_HOME:-$HOME/.config}/autostart/zent-gpu-worker.desktop"' "$work/purge.log" ||
  fail "the removal does not say how to remove a user's sign-in entry: $(cat "$work/purge.log")"
left=$(find "$root" -path "$root/var" -prune -o -type f -print)
[ -z "$left" ] || fail "files left after removal: $left"
[ "$(sha256sum <"$key")" = "$key_sum" ] || fail "the removal touched worker.key"
[ "$(sha256sum <"$config")" = "$config_sum" ] || fail "the removal touched config.yaml"
echo "package test passed"
