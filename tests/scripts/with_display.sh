#!/usr/bin/env bash
# with_display.sh COMMAND [ARGS...]: runs COMMAND on a display of its own, a fresh Xvfb that ends
# with it. Xvfb picks a free display number itself (-displayfd) and claims it with its lock file,
# so many of these can start at once: `xvfb-run -a` picks a number before its server claims it,
# and two runs that start together pick the same one.
set -euo pipefail

dir=$(mktemp -d)
xvfb=
finish() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap finish EXIT

# Only clients that hold the cookie may connect, as under xvfb-run. The server takes every entry
# of its file whatever display it names; the clients' entry names the display it got.
cookie=$(mcookie)
touch "$dir/server" "$dir/client"
xauth -q -f "$dir/server" add :0 . "$cookie"
coproc started { exec Xvfb -displayfd 3 -auth "$dir/server" -nolisten tcp -screen 0 1920x1080x24 \
  3>&1 >"$dir/xvfb.log" 2>&1; }
xvfb=$started_PID
# Xvfb writes its display number once it listens; it ends the pipe without one when it fails.
# Its start is bounded like any wait of the tests: a minute.
if ! read -r -t 60 -u "${started[0]}" display; then
  echo "with_display: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display"
export XAUTHORITY="$dir/client"
xauth -q add "$DISPLAY" . "$cookie"

status=0
"$@" || status=$?
exit "$status"
