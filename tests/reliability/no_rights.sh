#!/usr/bin/env bash
# Starts the real program as a user who cannot open any disk (nobody, no
# groups) on the machine's own disks, under a virtual X server of its own.
# It must show its error box (its text read over the accessibility bus),
# which is closed with Return, then the main window, which is closed with
# Escape (Exit, nothing queued), and leave with status 0, having opened no disk at all (checked in a trace of its opens).
# Needs root to change user; skips without root (status 77), and without
# Xvfb, xdotool, strace or a disk, which under CI=true is a failure.
set -euo pipefail
cd "$(dirname "$0")/../.."
program="${1:-build}/app/pelmo"
source tests/support/skips.sh
source tests/support/box_texts.sh
source tests/support/expected_texts.sh
[ "$(id -u)" -eq 0 ] || skip "needs root to start the program as another user"
for tool in Xvfb xdotool strace setpriv; do command -v "$tool" >/dev/null || skip_unless_ci "no $tool"; done
[ -x "$program" ] || { echo "no $program: build first" >&2; exit 2; }

work="$(mktemp -d)"
xpid=""
cleanup() {
  a11y_stop
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
cp "$program" "$work/pelmo"  # the build tree need not be readable by nobody
mkdir -m 777 "$work/home"

for n in $(seq 91 140); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || { display=":$n"; break; }
done
Xvfb "$display" -ac -nolisten tcp -screen 0 1280x1024x24 >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
export DISPLAY="$display"
# The windows are read over the accessibility bus, as the same user.
nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
a11y_start "$work" "${nobody[@]}" || { echo "FAIL: no session bus for reading the windows"; exit 1; }

# The disks the program probes without paths: the whole disks of /sys/block.
disks=()
for d in /sys/block/*; do
  name="${d##*/}"
  case "$name" in ram* | zram* | sr*) continue ;; esac
  [[ "$name" == loop* && ! -e "$d/loop/backing_file" ]] && continue
  disks+=("/dev/$name")
done
[ "${#disks[@]}" -gt 0 ] || skip_unless_ci "no disks on this machine"

timeout 120 strace -f -qq -e trace=open,openat,io_uring_setup -o "$work/trace" \
  "${nobody[@]}" \
  env HOME="$work/home" XDG_RUNTIME_DIR="$work/home" "$work/pelmo" \
  >"$work/out" 2>&1 &
ppid=$!

# Waits (at most 30 s) for a visible window titled Pelmo, other than $1.
window() {
  for _ in $(seq 300); do
    for w in $(xdotool search --onlyvisible --name '^Pelmo$' 2>/dev/null); do
      [ "$w" != "${1:-}" ] && { echo "$w"; return 0; }
    done
    sleep 0.1
  done
  return 1
}
press() {  # window, key
  xdotool windowfocus --sync "$1" 2>/dev/null || true
  xdotool key --clearmodifiers "$2"
}

box="$(window)" || { echo "FAIL: no window appeared"; cat "$work/out"; exit 1; }
# While the box is up the main window is still hidden: one window only.
count="$(xdotool search --onlyvisible --name '^Pelmo$' | wc -l)"
[ "$count" -eq 1 ] || { echo "FAIL: $count windows while the box is up"; exit 1; }
a11y_expect_box "$no_source_devices" || { echo "FAIL: not the box for no disks"; exit 1; }
press "$box" Return
main=""
for _ in $(seq 300); do
  xdotool search --onlyvisible --name '^Pelmo$' | grep -qx "$box" || { main="$(window)"; break; }
  sleep 0.1
done
[ -n "$main" ] || { echo "FAIL: the box did not close or no main window followed"; exit 1; }
xdotool getwindowgeometry "$main" | grep -q 'Geometry: 466x504' ||
  { echo "FAIL: the window after the box is not the main window: \"$(a11y_box_text)\""; exit 1; }
press "$main" Escape

status=0
wait "$ppid" || status=$?
[ "$status" -eq 0 ] || { echo "FAIL: exit status $status"; cat "$work/out"; exit 1; }

opened=0
for disk in "${disks[@]}"; do
  tried="$(grep -c "\"$disk\"" "$work/trace" || true)"
  if grep -E "\"$disk\".*= [0-9]+$" "$work/trace"; then opened=1; fi
  echo "$disk: $tried open attempts, all refused"
done
[ "$opened" -eq 0 ] || { echo "FAIL: a disk was opened"; exit 1; }
if grep -E 'io_uring_setup' "$work/trace"; then echo "FAIL: a write ring was set up"; exit 1; fi
echo "PASS: error box shown and closed, main window closed, exit status 0, no disk opened"
