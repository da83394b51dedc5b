#!/usr/bin/env bash
# Builds every library the Windows worker links, for 64-bit Windows with
# Debian's MinGW-w64, from Debian's own source packages, and prints the
# installation prefix (include/, lib/, lib/cmake/).
#
# The build is cached outside the clone, under
#   ${ZENT_WINDOWS_DEPS_CACHE:-/var/cache/zent-windows-deps}/<key>
# where the key hashes the source package versions, the toolchain's versions,
# this script and the toolchain file. Any clone or work tree on the same
# machine (CI included) reuses a finished prefix; a changed input builds a new
# one beside it. Concurrent callers wait for one another on a lock.
#
# Sources come from the Debian archive the machine already installs from,
# through a private apt state (the machine's own sources are not changed);
# apt checks every file against the archive's signed index and applies
# Debian's patches when it unpacks.
#
# zlib is Debian's prebuilt MinGW-w64 package (libz-mingw-w64-dev, installed
# by install-deps.sh); the header-only libraries (fmt, nlohmann/json, Boost)
# are taken from their Linux -dev packages by cmake/windows.cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
src_root=$PWD

cache_root=${ZENT_WINDOWS_DEPS_CACHE:-/var/cache/zent-windows-deps}
jobs=${JOBS:-2}
triplet=x86_64-w64-mingw32
toolchain=$src_root/cmake/mingw-w64.cmake
packages=(bzip2 curl libarchive libcrypto++ libsecp256k1 re2 utf8proc yaml-cpp)

say() { echo "windows-deps: $*" >&2; }

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9

. /etc/os-release
codename=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
archive_uri() {
  apt-cache policy | awk -v suite="$codename/main" '$3 == suite && $2 ~ /^[a-z]+:\/\// { print $2; exit }'
}
uri=$(archive_uri)
if [ -z "$uri" ]; then
  apt-get update -qq >&2
  uri=$(archive_uri)
fi
[ -n "$uri" ] || { say "no Debian archive for $codename in apt's sources"; exit 1; }

apt_dir=$cache_root/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
echo "deb-src $uri $codename main" > "$apt_dir/sources.list.d/source.list"
apt_opts=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=root"
)
apt-get "${apt_opts[@]}" update -qq >&2

# The inputs that decide the build's result.
inputs() {
  local p
  for p in "${packages[@]}"; do
    echo "$p $(apt-cache "${apt_opts[@]}" showsrc --only-source "$p" | awk '/^Version:/ { print $2 }' | sort -V | tail -n1)"
  done
  dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev unicode-data
  cmake --version | head -n1
  sha256sum < "$src_root/scripts/windows-deps.sh"
  sha256sum < "$toolchain"
}
manifest=$(inputs)
key=$(sha256sum <<<"$manifest" | cut -c1-16)
prefix=$cache_root/$key

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

say "building into $prefix"
start=$(date +%s)
rm -rf "$prefix" "$prefix.build"
work=$prefix.build
mkdir -p "$work" "$prefix/include" "$prefix/lib"
(cd "$work" && apt-get "${apt_opts[@]}" source -qq "${packages[@]}" >&2)
srcdir() { find "$work" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1; }

cc="$triplet-gcc-posix"
cxx="$triplet-g++-posix"
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(ccache); fi
run() { nice -n 10 "$@"; }

cmake_build() {  # name source-dir target-or-"install" cmake-args...
  local name=$1 dir=$2 target=$3
  shift 3
  say "$name"
  run cmake -S "$dir" -B "$work/build-$name" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER_LAUNCHER="${launcher[*]}" -DCMAKE_CXX_COMPILER_LAUNCHER="${launcher[*]}" \
    -DBUILD_SHARED_LIBS=OFF -Wno-dev "$@" >"$work/$name.log" 2>&1 ||
    { tail -n 40 "$work/$name.log" >&2; exit 1; }
  if [ "$target" = install ]; then
    run cmake --build "$work/build-$name" -j "$jobs" --target install >>"$work/$name.log" 2>&1 ||
      { tail -n 40 "$work/$name.log" >&2; exit 1; }
  else
    run cmake --build "$work/build-$name" -j "$jobs" --target "$target" >>"$work/$name.log" 2>&1 ||
      { tail -n 40 "$work/$name.log" >&2; exit 1; }
  fi
}

# C sources compiled straight into one archive: for libraries whose Debian
# sources carry no cross-friendly build (bzip2's plain Makefile, libsecp256k1's
# autotools without a generated configure).
archive_build() {  # name lib-name flags -- sources...
  local name=$1 lib=$2 flags=() objs=() f
  shift 2
  while [ "$1" != -- ]; do flags+=("$1"); shift; done
  shift
  say "$name"
  mkdir -p "$work/build-$name"
  for f in "$@"; do
    run "${launcher[@]}" "$cc" -O2 "${flags[@]}" -c "$f" -o "$work/build-$name/$(basename "$f" .c).o"
    objs+=("$work/build-$name/$(basename "$f" .c).o")
  done
  "$triplet-ar" rcs "$prefix/lib/$lib" "${objs[@]}"
}

bz=$(srcdir bzip2)
archive_build bzip2 libbz2.a -D_FILE_OFFSET_BITS=64 -- \
  "$bz"/{blocksort,huffman,crctable,randtable,compress,decompress,bzlib}.c
cp "$bz/bzlib.h" "$prefix/include/"

# libsecp256k1 with the recovery module (recoverable signatures); the
# default window sizes of its own build.
secp=$(srcdir libsecp256k1)
archive_build secp256k1 libsecp256k1.a -DENABLE_MODULE_RECOVERY=1 \
  -I"$secp" -I"$secp/src" -- \
  "$secp"/src/{secp256k1,precomputed_ecmult,precomputed_ecmult_gen}.c
cp "$secp"/include/secp256k1.h "$secp"/include/secp256k1_recovery.h "$prefix/include/"

cmake_build utf8proc "$(srcdir utf8proc)" install -DUTF8PROC_INSTALL=ON -DUTF8PROC_ENABLE_TESTING=OFF

cmake_build yaml-cpp "$(srcdir yaml-cpp)" install \
  -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF

# RE2's Debian sources leave out its generated tables: they are made again,
# as Debian's own build does, from Debian's Unicode data (unicode-data).
re2=$(srcdir re2)
(cd "$re2" && perl re2/make_perl_groups.pl > re2/perl_groups.cc &&
  python3 re2/make_unicode_casefold.py > re2/unicode_casefold.cc &&
  python3 re2/make_unicode_groups.py > re2/unicode_groups.cc)
cmake_build re2 "$re2" install -DRE2_BUILD_TESTING=OFF

# libcurl over Windows' own TLS (Schannel), HTTP(S) only.
cmake_build curl "$(srcdir curl)" install \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF \
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DHTTP_ONLY=ON \
  -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none

# libarchive with zlib (Debian's MinGW-w64 build) and bzip2 (above); the
# static library only.
la=$(srcdir libarchive)
cmake_build libarchive "$la" archive_static \
  -DZLIB_LIBRARY=/usr/$triplet/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$triplet/include \
  -DBZIP2_LIBRARIES="$prefix/lib/libbz2.a" -DBZIP2_INCLUDE_DIR="$prefix/include" \
  -DENABLE_BZip2=ON -DENABLE_ZLIB=ON -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF \
  -DENABLE_LZMA=OFF -DENABLE_LZO=OFF -DENABLE_LZ4=OFF -DENABLE_ZSTD=OFF -DENABLE_LIBB2=OFF \
  -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_CNG=OFF -DENABLE_ICONV=OFF \
  -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_TEST=OFF
cp "$work/build-libarchive/libarchive/libarchive_static.a" "$prefix/lib/libarchive.a"
cp "$la"/libarchive/archive.h "$la"/libarchive/archive_entry.h "$prefix/include/"

# Crypto++, the whole static library through its cross makefile (its own
# probes pick the instruction-set flags of each *_simd.cpp).
say "crypto++"
cp=$(srcdir libcrypto++)
(cd "$cp" && run make -f GNUmakefile-cross -j "$jobs" CXX="${launcher[*]} $cxx" AR="$triplet-ar" RANLIB="$triplet-ranlib" \
  CXXFLAGS="-DNDEBUG -O2" static >"$work/crypto++.log" 2>&1) ||
  { tail -n 40 "$work/crypto++.log" >&2; exit 1; }
mkdir -p "$prefix/include/cryptopp"
cp "$cp"/*.h "$prefix/include/cryptopp/"
cp "$cp/libcryptopp.a" "$prefix/lib/"

echo "$manifest" > "$prefix/manifest.txt"
rm -rf "$work"
touch "$prefix/.complete"
say "built in $(($(date +%s) - start)) s"
echo "$prefix"
