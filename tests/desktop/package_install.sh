#!/usr/bin/env bash
# The Debian package on this machine, as an administrator meets it: built
# with cpack, installed with apt-get install ./pelmo_*.deb, checked where it
# landed (desktop-file-validate, appstreamcli, mandoc, man, and polkit's
# pkaction), started from its menu entry's command and through a whole
# session of the installed program under a private X server, refused
# cleanly for a user whom pkexec turns down, and removed again with dpkg -r
# and with dpkg -P, leaving none of its files.
#
# It installs into the running system, so it is for scratch machines (CI),
# and refuses to run where pelmo is installed already.
#   package_install.sh BUILD-DIR
set -euo pipefail
source_dir="$(realpath "$(dirname "$0")/../..")"
source "$source_dir/tests/support/skips.sh"
[ "$(id -u)" = 0 ] || skip "installing a package needs root"
build="$(realpath "$1")"
source "$source_dir/tests/support/private_bus.sh"
source "$source_dir/tests/support/x_session.sh"
source "$source_dir/tests/support/box_texts.sh"
source "$source_dir/tests/support/expected_texts.sh"
if dpkg-query -W -f='${Status}' pelmo 2>/dev/null | grep -q 'ok installed'; then
  echo "FAIL: pelmo is installed on this machine already; not touching it" >&2
  exit 1
fi
work="$(mktemp -d)"
chmod 755 "$work"
pids=()
installed=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  a11y_stop
  x_stop
  [ -n "$installed" ] && dpkg -P pelmo >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
version="$(sed -n 's|^CMAKE_PROJECT_VERSION:STATIC=||p' "$build/CMakeCache.txt")"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb="$(ls "$work"/package/pelmo_"$version"_*.deb)"
echo "== the package's files"
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}'
files="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub(/^\./, "", $6); print $6}')"

echo "== apt-get install ./$(basename "$deb")"
(cd "$(dirname "$deb")" && DEBIAN_FRONTEND=noninteractive apt-get install -y "./$(basename "$deb")") ||
  fail "apt-get install failed"
installed=1

# The installed files, through the validators the desktop and Debian use.
[ "$(pelmo --version)" = "pelmo $version" ] || fail "pelmo --version: $(pelmo --version)"
desktop=/usr/share/applications/pelmo.desktop
out="$(desktop-file-validate "$desktop" 2>&1)" && [ -z "$out" ] || fail "desktop-file-validate: $out"
out="$(appstreamcli validate --no-net --no-color /usr/share/metainfo/org.pelmo.pelmo.metainfo.xml 2>&1)" ||
  fail "appstreamcli: $out"
out="$(mandoc -Tlint -Wwarning /usr/share/man/man1/pelmo.1.gz 2>&1)" && [ -z "$out" ] || fail "mandoc: $out"
[ "$(man -w pelmo)" = /usr/share/man/man1/pelmo.1.gz ] || fail "man does not find the page"

# polkit knows the action: polkitd on the system bus, or on a private bus
# where no system bus runs.
if ! timeout 5 pkaction >/dev/null 2>&1; then
  private_bus_start "$work" /dev/null
  pids+=("$PRIVATE_BUS_PID")
  /usr/lib/polkit-1/polkitd --no-debug >"$work/polkitd.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do timeout 5 pkaction >/dev/null 2>&1 && break; sleep 0.05; done
fi
action="$(timeout 10 pkaction --action-id org.pelmo.pelmo --verbose 2>&1)" || fail "pkaction does not know the action: $action"
echo "== pkaction --action-id org.pelmo.pelmo --verbose"
echo "$action"
launcher="$(sed -n 's|^Exec=||p' "$desktop")"
grep -q "org.freedesktop.policykit.exec.path -> $launcher\$" <<<"$action" ||
  fail "polkit's exec.path is not the menu entry's command $launcher"
grep -q 'org.freedesktop.policykit.exec.allow_gui -> true' <<<"$action" || fail "polkit does not keep the display"
grep -q 'implicit active:.*auth_admin$' <<<"$action" || fail "polkit does not ask for the administrator"
unset DBUS_SYSTEM_BUS_ADDRESS

# A user whom pkexec turns down (here no polkit answers the setuid pkexec)
# gets one line and pkexec's status.
status=0
err="$(setpriv --reuid=65534 --regid=65534 --clear-groups env -u DISPLAY "$launcher" 2>&1 >/dev/null)" || status=$?
[ "$status" = 126 ] || [ "$status" = 127 ] || fail "a refused user got status $status"
[ "$(wc -l <<<"$err")" = 1 ] && grep -q '^pelmo: not started: ' <<<"$err" || fail "a refused user was told: $err"

# The menu entry's command as root, on a private display: the main window
# opens, and Exit leaves with 0. Then a whole session of the installed program.
# Every other window it shows is read: on a machine without usable disks the
# box that says so comes first, and Return answers it (boxes open centred on
# the screen, and keys go to the window under the pointer); any other box
# fails the test with its text.
x_start "$work" || fail "no X server"
a11y_start "$work" || fail "no session bus for reading the windows"
"$launcher" >"$work/menu.log" 2>&1 &
menu=$!
pids+=($menu)
position=""
answered=""
for _ in $(seq 300); do
  for w in $(xdotool search --onlyvisible --name '^Pelmo$' 2>/dev/null); do
    geometry="$(xdotool getwindowgeometry "$w" 2>/dev/null)" || continue
    if grep -q 'Geometry: 466x504' <<<"$geometry"; then
      position="$(sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p' <<<"$geometry")"
    elif [ "$answered" != "$w" ]; then
      a11y_expect_box "$no_source_devices" || fail "the menu entry's command showed a box it should not"
      sleep 0.5
      xdotool mousemove 640 512 key Return >/dev/null 2>&1 || true
      answered="$w"
    fi
  done
  [ -n "$position" ] && break
  kill -0 "$menu" 2>/dev/null || break
  sleep 0.1
done
[ -n "$position" ] || fail "the menu entry's command opened no window: $(cat "$work/menu.log")"
read -r wx wy <<<"$position"
sleep 1
# With the main window up, no box may follow.
for w in $(xdotool search --onlyvisible --name '^Pelmo$' 2>/dev/null); do
  xdotool getwindowgeometry "$w" 2>/dev/null | grep -q 'Geometry: 466x504' && continue
  fail "a box beside the main window: \"$(a11y_box_text)\""
done
xdotool mousemove $((wx + 407)) $((wy + 478)) click 1
for _ in $(seq 100); do kill -0 "$menu" 2>/dev/null || break; sleep 0.1; done
status=0
wait "$menu" || status=$?
[ "$status" = 0 ] || fail "the menu entry's command left with $status: $(cat "$work/menu.log")"
bash "$source_dir/tests/e2e/user_session.sh" /usr/bin/pelmo || fail "the installed program's session failed"

# dpkg -r removes every file; so does dpkg -P after a fresh install.
for remove in -r -P; do
  if [ "$remove" = -P ]; then dpkg -i "$deb" >/dev/null || fail "dpkg -i failed"; fi
  dpkg "$remove" pelmo >/dev/null || fail "dpkg $remove failed"
  left=""
  for f in $files /usr/libexec/pelmo /usr/share/doc/pelmo; do [ -e "$f" ] && left+=" $f"; done
  [ -z "$left" ] || fail "dpkg $remove left$left"
  ! dpkg-query -W -f='${Status}' pelmo 2>/dev/null | grep -q 'ok installed' || fail "still installed after dpkg $remove"
done
installed=""
echo "package ok"
