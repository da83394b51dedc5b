#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and only those
# that are missing, so a second run costs a few dpkg queries.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake make g++ pkg-config ccache
  # The Linux trees link with mold (CMakeLists.txt says why).
  mold
  libfmt-dev libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev
  libsecp256k1-dev libcrypto++-dev libutf8proc-dev libre2-dev libarchive-dev libacl1-dev liblz4-dev libzstd-dev libnghttp2-dev libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # The real renderer of paid jobs, for the executor and worker tests.
  blender
  # desktop-file-validate checks the sign-in autostart entry the tests write.
  desktop-file-utils
  nodejs npm
  # The fuzz build: libFuzzer with Clang 16, the first Clang that compiles
  # libstdc++ 12's std::expected; llvm-16 symbolizes its crash reports.
  # clang-16 only recommends its sanitizer runtimes and FuzzedDataProvider.h
  # (libclang-rt-16-dev), which an install without recommends leaves out.
  clang-16 libfuzzer-16-dev libclang-rt-16-dev llvm-16
  # HTTPS download tests: nginx serves the mirrors, openssl makes their
  # throwaway CA, libssl-dev lets the worker add a CA to libcurl's trust and
  # the tests run their own TLS server; curl is the benchmark's yardstick.
  nginx-light openssl libssl-dev curl
  # The Windows build of the host modules and its tests under Wine; dpkg-dev
  # unpacks the Debian source packages that build compiles itself.
  g++-mingw-w64-x86-64-posix wine64 dpkg-dev
  # The whole Windows worker (scripts/windows-deps.sh): Debian's MinGW-w64
  # zlib, and the Unicode tables and Python that remake RE2's generated
  # sources.
  libz-mingw-w64-dev unicode-data python3
  # The tray under Wine: a virtual display, ImageMagick's screenshot, and a
  # font with the Chinese of its menu.
  xvfb imagemagick fonts-wqy-microhei
  # make package (file: CPack's dependency scan) and its check: the man page,
  # the user unit, the installed worker talking to the coordinator; the demo.
  file man-db groff-base systemd curl jq
  # make installer: the Windows setup program, and its Authenticode
  # signatures (with a key in a PKCS#11 token: SoftHSM in the tests).
  nsis osslsigncode softhsm2 libengine-pkcs11-openssl
  # The metrics: prometheus-cpp builds the families and the text format; the
  # Prometheus server (with promtool) scrapes the worker in the tests.
  prometheus-cpp-dev prometheus
)

missing=()
for p in "${packages[@]}"; do
  # Some machines carry npm inside another build of nodejs.
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  # Another install on this machine holds the lock for a while: wait for it.
  $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
fi

# Test peers from npm (exact versions in the lock file). The lock file's
# digest is stamped into node_modules after a clean install, so a changed
# lock file reinstalls and an unchanged one costs one sha256sum.
peers=tests/peers
if [ -f "$peers/package-lock.json" ]; then
  stamp="$peers/node_modules/.zent-lock.sha256"
  want=$(sha256sum < "$peers/package-lock.json")
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    echo "$want" > "$stamp"
  fi
fi
