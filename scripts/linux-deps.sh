#!/usr/bin/env bash
# Builds the libcurl the Linux worker links and prints its installation
# prefix (include/, lib/libcurl.a): Debian's own curl sources, HTTP and HTTPS
# only (HTTP/2 through nghttp2, for the mirrors), over the system's OpenSSL,
# zlib and nghttp2, as a static library.
#
# Why not Debian's libcurl4: it is built for every protocol curl knows, and
# loading it brings in GnuTLS, p11-kit, Kerberos, LDAP, SASL, RTMP, SSH2,
# libidn2, libpsl, brotli and their own dependencies, about 4 MB of
# resident memory in a worker that only ever speaks HTTP(S), and code for
# protocols it never uses. TLS stays the system's shared OpenSSL, so its
# security updates still reach the worker through apt.
#
# The build is cached outside the clone, under
#   ${ZENT_LINUX_DEPS_CACHE:-/var/cache/zent-linux-deps}/<key>
# where the key hashes curl's source version, the compiler's, OpenSSL's,
# zlib's and nghttp2's versions and the build's options: a new Debian curl (a
# security update) builds a new prefix. Concurrent callers wait for one another on a lock.
# Sources come through a private apt state, as for the Windows libraries:
# apt checks them against the archive's signed index and applies Debian's
# patches.
set -euo pipefail
cd "$(dirname "$0")/.."

cache_root=${ZENT_LINUX_DEPS_CACHE:-/var/cache/zent-linux-deps}
jobs=${JOBS:-2}

say() { echo "linux-deps: $*" >&2; }

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9

. scripts/debian-sources.sh
# The source index is refreshed at most once a day: a build that only
# checks its cache stays quick and works offline.
debian_sources "$cache_root/apt" 1440 || { say "cannot read Debian's source index"; exit 1; }

# Position-independent, so the worker (a PIE) can link it; the CA bundle
# and directory are Debian's, which ca-certificates keeps.
curl_flags=(
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
  -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_ZLIB=ON -DUSE_NGHTTP2=ON
  -DCURL_DISABLE_LDAP=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF
  -DUSE_LIBIDN2=OFF -DUSE_LIBRTMP=OFF -DCURL_USE_LIBPSL=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF
  -DUSE_NGHTTP3=OFF -DUSE_NGTCP2=OFF -DENABLE_THREADED_RESOLVER=ON
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs
)

manifest=$(
  echo "curl $(debian_source_version curl)"
  dpkg-query -W -f='${Package} ${Version}\n' gcc libssl-dev zlib1g-dev libnghttp2-dev
  cmake --version | head -n1
  echo "${curl_flags[*]}"
)
key=$(sha256sum <<<"$manifest" | cut -c1-16)
prefix=$cache_root/$key

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

say "building libcurl into $prefix"
start=$(date +%s)
rm -rf "$prefix" "$prefix.build"
work=$prefix.build
mkdir -p "$work"
(cd "$work" && apt-get "${apt_opts[@]}" source -qq curl >&2)
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n1)

launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(ccache); fi
log=$work/curl.log
nice -n 10 cmake -S "$src" -B "$work/build" -G "Unix Makefiles" -Wno-dev "${curl_flags[@]}" \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_C_COMPILER_LAUNCHER="${launcher[*]}" \
  >"$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }
nice -n 10 cmake --build "$work/build" -j "$jobs" --target install >>"$log" 2>&1 ||
  { tail -n 40 "$log" >&2; exit 1; }

echo "$manifest" > "$prefix/manifest.txt"
rm -rf "$work"
touch "$prefix/.complete"
say "built in $(($(date +%s) - start)) s"
echo "$prefix"
