# Helpers for the scripts that build and drive real programs.

# fail MESSAGE: prints it on standard error and ends the script with 1.
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# wait_for SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds
# (status 0) or SECONDS have passed (status 1).
wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# ended PID: true once the process has ended.
ended() { ! kill -0 "$1" 2>/dev/null; }

# The worker's version, which its packages carry too.
zent_version() {
  sed -n 's/.*kVersion = "\([0-9.]*\)".*/\1/p' src/base/version.h
}
