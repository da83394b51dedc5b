#!/usr/bin/env bash
# Fetches the sources of the libraries that the Windows build compiles itself
# (utf8proc) from Debian's source packages, into the directory given, and
# prints the unpacked source directory.
#
# apt works with a private state directory under the target
# (scripts/debian-sources.sh).
set -euo pipefail

dest=$(realpath -m "${1:?usage: fetch-windows-sources.sh DIR}")
package=utf8proc

mkdir -p "$dest"
existing=$(find "$dest" -maxdepth 2 -path "*/$package-*/$package.c" | head -n1)
if [ -n "$existing" ]; then
  dirname "$existing"
  exit 0
fi

apt_dir="$dest/apt"
. "$(dirname "$0")/debian-sources.sh"
debian_sources "$apt_dir" || { echo "fetch-windows-sources: cannot read Debian's source index" >&2; exit 1; }
(cd "$dest" && apt-get "${apt_opts[@]}" source -qq "$package" >&2)
# The package lists are only needed for this one fetch.
rm -rf "$apt_dir"

existing=$(find "$dest" -maxdepth 2 -path "*/$package-*/$package.c" | head -n1)
[ -n "$existing" ] || { echo "fetch-windows-sources: $package sources not found after unpacking" >&2; exit 1; }
dirname "$existing"
