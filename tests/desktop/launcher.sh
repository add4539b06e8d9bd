#!/usr/bin/env bash
# The menu entry's launcher on a private X server that, like a desktop
# session's, admits only the session's user (an X authority cookie) and
# keeps its access list while clients come and go. The session's user is
# "nobody" when the test runs as root, else the user running it.
#   - as the user, it lets root in on the display (xhost +si:localuser:root)
#     while pkexec runs, and takes the grant back afterwards, unless the
#     grant was there before;
#   - when pkexec refuses (here the real pkexec, which finds no polkit to
#     ask), it exits with pkexec's status 127, says why in one line on
#     standard error, where the program's own lines still pass, and in a
#     message box; so it does without pkexec;
#   - as root, it runs the program itself.
# The launcher is the installed template with this build's program.
set -euo pipefail
source_dir="$(realpath "$(dirname "$0")/../..")"
program="$(realpath "$1")"
source "$source_dir/tests/support/x_session.sh"
source "$source_dir/tests/support/skips.sh"
for tool in Xvfb xauth xhost xmessage xdotool xprop pkexec; do
  command -v "$tool" >/dev/null || skip_unless_ci "$tool is not installed"
done

work="$(mktemp -d)"
chmod 755 "$work"
cleanup() {
  x_stop
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

launcher="$work/pelmo-launcher"
sed -e "s|@PELMO_INSTALLED_PROGRAM@|$program|" -e "s|@PELMO_INSTALLED_LAUNCHER@|$launcher|" \
  "$source_dir/ui/desktop/pelmo-launcher.in" >"$launcher"
chmod 755 "$launcher"

# The session's user, and a way to run things as that user.
if [ "$(id -u)" = 0 ]; then
  as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
else
  as_user() { "$@"; }
fi

# The display: a cookie only the user and the test hold; no reset when the
# last client leaves, as a session with its window manager never does.
cookie="$work/xauthority"
x_start "$work" "$cookie" 1024x768x24 || fail "Xvfb did not start"
[ "$(id -u)" = 0 ] && chown 65534:65534 "$cookie"
export XAUTHORITY="$cookie"

root_admitted() { xhost | grep -qix 'SI:localuser:root'; }
# Whether a root client without the cookie gets in, as the program under
# pkexec would on a display that knows no cookie of root's.
root_connects() { XAUTHORITY=/dev/null xhost >/dev/null 2>&1; }
[ "$(id -u)" != 0 ] || ! root_connects || fail "root gets in without a grant; the display is not like a session's"

# pkexec as the launcher finds it, looking at the display before it runs
# the real pkexec: it notes whether root is let in, and writes a line as the
# program would.
probe="$work/probe"
mkdir "$probe"
cat >"$probe/pkexec" <<EOF
#!/bin/sh
if xhost | grep -qix 'SI:localuser:root'; then echo admitted; else echo not; fi >"$work/during"
echo 'pelmo: a line of the program' >&2
exec $(command -v pkexec) "\$@"
EOF
chmod 755 "$probe/pkexec"
chmod 777 "$work"

# Runs the launcher as the user, answers its message box, and checks what
# it said. $1: PATH for the launcher.
launch() {
  rm -f "$work/during" "$work/err"
  as_user env PATH="$1" DISPLAY="$DISPLAY" XAUTHORITY="$XAUTHORITY" TMPDIR="$work" \
    "$launcher" >"$work/out" 2>"$work/err" &
  local pid=$!
  local box=""
  for _ in $(seq 100); do
    box="$(xdotool search --onlyvisible --name '^Pelmo$' 2>/dev/null | head -n1)" && [ -n "$box" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  # The box's text, as the box was given it (xmessage keeps its command line
  # in WM_COMMAND, the text last), read before it is answered.
  box_text=""
  if [ -n "$box" ]; then
    box_text="$(printf '%b' "$(xprop -id "$box" WM_COMMAND 2>/dev/null | sed -n 's/.*, "\(.*\)" }$/\1/p')")"
  fi
  # Keys go to the window under the pointer: there is no window manager.
  if [ -n "$box" ]; then
    xdotool mousemove --window "$box" 20 20 && xdotool key Return || true
  fi
  status=0
  wait "$pid" || status=$?
  [ -n "$box" ] || fail "no message box was shown; stderr: $(cat "$work/err")"
}
not_started="Pelmo was not started."$'\n\n'

refused='^pelmo: not started: running Pelmo as root was refused: .+$'
for before in no yes; do
  if [ "$before" = yes ]; then as_user xhost +si:localuser:root >/dev/null; fi
  launch "$probe:$PATH"
  [ "$status" = 127 ] || fail "status $status when pkexec refused (grant before: $before)"
  [[ "$box_text" == "${not_started}Running Pelmo as root was refused:"$'\n'?*. ]] ||
    fail "when pkexec refused, the box said: \"$box_text\""
  [ "$(cat "$work/during")" = admitted ] || fail "root was not let in while pkexec ran (grant before: $before)"
  [ "$(head -n1 "$work/err")" = 'pelmo: a line of the program' ] || fail "the program's line was lost: $(cat "$work/err")"
  [ "$(wc -l <"$work/err")" = 2 ] && grep -qE "$refused" <(tail -n1 "$work/err") ||
    fail "stderr is not the program's line and one reason: $(cat "$work/err")"
  if [ "$before" = no ]; then
    ! root_admitted || fail "the grant outlived the launcher"
    [ "$(id -u)" != 0 ] || ! root_connects || fail "root still gets in after the launcher"
  else
    root_admitted || fail "a grant that was there before was taken back"
    as_user xhost -si:localuser:root >/dev/null
  fi
done

# No pkexec at all: the tools the launcher needs, and not pkexec.
bin="$work/bin"
mkdir "$bin"
for tool in sh id printf grep xhost xmessage mktemp mkfifo head rm cat; do
  ln -s "$(command -v "$tool")" "$bin/$tool"
done
launch "$bin"
[ "$status" = 127 ] || fail "status $status without pkexec"
[ "$box_text" = "${not_started}pkexec is not installed, so Pelmo cannot"$'\n'"ask for the administrator's password." ] ||
  fail "without pkexec, the box said: \"$box_text\""
[ "$(cat "$work/err")" = "pelmo: not started: pkexec is not installed (package pkexec), so Pelmo cannot ask to run as root" ] ||
  fail "without pkexec, stderr is: $(cat "$work/err")"
! root_admitted || fail "root was let in without pkexec to run"

# As root the launcher is the program.
if [ "$(id -u)" = 0 ]; then
  out="$(env -u DISPLAY "$launcher" --version)" || fail "as root, the launcher failed"
  [ "$out" = "$("$program" --version)" ] || fail "as root, the launcher did not run the program: $out"
fi
echo "launcher ok"
