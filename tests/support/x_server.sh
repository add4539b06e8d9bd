#!/usr/bin/env bash
# Runs a command under a virtual X server of its own, and ends the server
# after it: x_server.sh SCREEN COMMAND [ARG...], SCREEN as WxHxD.
#
# The server picks its display itself (Xvfb -displayfd takes the first
# number whose lock it can create), so that servers started at the same
# moment, by this suite or by other work on the machine, never try the
# same one, as two `xvfb-run -a` that look for a free number at once do.
# The command's exit status is the script's.
set -u
screen="$1"
shift
dir="$(mktemp -d)"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$dir/display" >"$dir/log" 2>&1 &
server=$!
cleanup() {
  kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
for _ in $(seq 300); do
  [ -s "$dir/display" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$dir/display" ]; then
  echo "x_server: Xvfb did not start: $(cat "$dir/log")" >&2
  exit 1
fi
DISPLAY=":$(head -n1 "$dir/display")"
export DISPLAY
"$@"
