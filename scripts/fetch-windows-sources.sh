#!/usr/bin/env bash
# Fetches the sources of the libraries that the Windows build compiles itself
# (utf8proc) from Debian's source packages, into the directory given, and
# prints the unpacked source directory.
#
# apt works with a private state directory under the target: the machine's
# own sources are not changed. The deb-src entry names the same Debian
# archive the machine already installs from (read from apt-cache policy), and
# apt checks the downloaded files against the archive's signed index.
set -euo pipefail

dest=$(realpath -m "${1:?usage: fetch-windows-sources.sh DIR}")
package=utf8proc

mkdir -p "$dest"
existing=$(find "$dest" -maxdepth 2 -path "*/$package-*/$package.c" | head -n1)
if [ -n "$existing" ]; then
  dirname "$existing"
  exit 0
fi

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
[ -n "$uri" ] || { echo "fetch-windows-sources: no Debian archive for $codename in apt's sources" >&2; exit 1; }

apt_dir="$dest/apt"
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
(cd "$dest" && apt-get "${apt_opts[@]}" source -qq "$package" >&2)
# The package lists are only needed for this one fetch.
rm -rf "$apt_dir"

existing=$(find "$dest" -maxdepth 2 -path "*/$package-*/$package.c" | head -n1)
[ -n "$existing" ] || { echo "fetch-windows-sources: $package sources not found after unpacking" >&2; exit 1; }
dirname "$existing"
