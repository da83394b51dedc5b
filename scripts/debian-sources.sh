# Sourced by the scripts that build libraries from Debian's own source
# packages. debian_sources DIR [MAX_AGE_MINUTES] makes a private apt state
# in DIR whose one deb-src entry names the Debian archive the machine
# already installs from (read from apt-cache policy), so the machine's own
# sources are not changed, and sets apt_opts for apt-get and apt-cache.
# apt checks every file it fetches against the archive's signed index.
# With MAX_AGE_MINUTES the source index is refreshed only when older than
# that, and an index that cannot be refreshed is kept if there is one.
debian_sources() {
  local dir=$1 max_age=${2:-} codename uri
  apt_opts=(
    -o "Dir::Etc::SourceList=/dev/null"
    -o "Dir::Etc::SourceParts=$dir/sources.list.d"
    -o "Dir::State::Lists=$dir/lists"
    -o "Dir::Cache=$dir/cache"
    -o "APT::Sandbox::User=root"
  )
  if [ -n "$max_age" ] && [ -f "$dir/updated" ] && [ -z "$(find "$dir/updated" -mmin +"$max_age")" ]; then
    return 0
  fi
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || { echo "no VERSION_CODENAME in /etc/os-release" >&2; return 1; }
  uri=$(debian_archive_uri "$codename")
  if [ -z "$uri" ]; then
    apt-get update -qq >&2
    uri=$(debian_archive_uri "$codename")
  fi
  [ -n "$uri" ] || { echo "no Debian archive for $codename in apt's sources" >&2; return 1; }
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/sources.list.d"
  echo "deb-src $uri $codename main" > "$dir/sources.list.d/source.list"
  if apt-get "${apt_opts[@]}" update -qq >&2; then
    touch "$dir/updated"
  elif [ -z "$max_age" ] || [ ! -f "$dir/updated" ]; then
    return 1
  fi
}

debian_archive_uri() {
  apt-cache policy | awk -v suite="$1/main" '$3 == suite && $2 ~ /^[a-z]+:\/\// { print $2; exit }'
}

# The newest version of a source package in the private index.
debian_source_version() {
  apt-cache "${apt_opts[@]}" showsrc --only-source "$1" | awk '/^Version:/ { print $2 }' | sort -V | tail -n1
}
