#!/usr/bin/env bash
# The whole program from launch to exit, as a user drives it: start it on
# two disk-image files under a private X server, pick two source partitions
# and their destinations with the mouse, execute, let both dumps finish,
# leave through the farewell. The process must exit with status 0 and both
# destination partitions must hold their sources' bytes, with every other
# byte of the destination disk unchanged.
# Each click and key is followed by the change it makes, waited for: one
# that the program drops fails the test, and none is sent twice.
set -euo pipefail
program="$(realpath "$1")"
here="$(dirname "$0")"
source "$here/../support/x_session.sh"
source "$here/../support/box_texts.sh"
source "$here/../support/expected_texts.sh"
x_work
trap 'a11y_stop; x_work_cleanup' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Two disks: an NTFS partition, a Linux partition and a small one behind them.
for d in 0 1; do
  truncate -s 64M "$work/d$d.img"
  head -c $((64 << 20)) /dev/urandom >"$work/d$d.img"
  printf 'label: dos\nstart=2048, size=40960, type=7\nsize=40960, type=83\nsize=8192, type=83\n' |
    sfdisk --no-reread --no-tell-kernel -q "$work/d$d.img"
done
cp "$work/d1.img" "$work/d1.before"

x_start "$work" || fail "no X server"
a11y_start "$work" || fail "no session bus for reading the boxes"

"$program" "$work/d0.img" "$work/d1.img" >"$work/pelmo.log" 2>&1 &
pelmo_pid=$!

# Every click is relative to the main window (found by x_window).
x_window 466x504 >/dev/null || fail "the main window did not open"
# Whether a rectangle of the main window (X Y W H) is plain white: no row
# shown there. The rectangles below are the Size column of a row, which a
# row's tooltip (below and to the right of the pointer) does not reach.
blank() {
  local mean
  mean="$(import -window root -crop "${3}x${4}+$((WX + $1))+$((WY + $2))" -format '%[fx:mean]' info: 2>/dev/null)" || mean=0
  awk -v m="$mean" 'BEGIN { exit !(m >= 0.98) }'
}
drawn() { ! blank "$@"; }
# Waits (20 s) until the check holds.
until_shown() {
  for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
  return 1
}
destination_1=(260 207 40 12)
queue_1=(320 348 40 12)
queue_2=(320 367 40 12)
click() { xdotool mousemove $((WX + $1)) $((WY + $2)) click 1; }
# Message boxes open centred on the screen; keys go to the window under the pointer.
answer() { xdotool mousemove 640 512; sleep 0.2; xdotool key "$1"; }

blank "${destination_1[@]}" && blank "${queue_1[@]}" || fail "the lists are not empty at the start"
click 53 70    # source: Drive0 [1], NTFS
until_shown drawn "${destination_1[@]}" || fail "the click on Drive0 [1] did not land: no destination"
click 53 212   # destination: Drive1 [1], the only other NTFS partition
until_shown drawn "${queue_1[@]}" || fail "the click on Drive1 [1] did not land: nothing queued"
until_shown blank "${destination_1[@]}" || fail "the destinations stayed listed after the dump was queued"
click 53 92    # source: Drive0 [2], Linux
until_shown drawn "${destination_1[@]}" || fail "the click on Drive0 [2] did not land: no destination"
blank "${queue_2[@]}" || fail "a second dump was queued before its destination was picked"
click 53 234   # destination: the second candidate, Drive1 [2]
until_shown drawn "${queue_2[@]}" || fail "the click on Drive1 [2] did not land: not queued"
click 55 478   # Execute
a11y_expect_box "$execute_dumps" || fail "Execute did not ask \"$execute_dumps\""
answer Return  # Yes

# The batch runs in the progress window; the main window returns when it ends.
copied() {
  cmp -s -i $((2048 * 512)) -n $((40960 * 512)) "$work/d0.img" "$work/d1.img" &&
    cmp -s -i $((43008 * 512)) -n $((40960 * 512)) "$work/d0.img" "$work/d1.img"
}
for _ in $(seq 600); do copied && break; sleep 0.1; done
copied || fail "Yes did not land, or the dumps did not finish: the partitions are not copied"
x_window 466x504 >/dev/null || fail "the main window did not come back"
click 407 478  # Exit: the queue is empty, so no question
a11y_expect_box "$long_farewell" || fail "Exit did not show the farewell"
answer Return

status=0
for _ in $(seq 100); do kill -0 "$pelmo_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pelmo_pid" 2>/dev/null && fail "Return on the farewell did not land: the program still runs"
wait "$pelmo_pid" || status=$?
pelmo_pid=""
[ "$status" = 0 ] || fail "exit status $status"

# Partition 1 at sector 2048 and partition 2 at 43008, 40960 sectors each.
python3 - "$work" <<'PY'
import sys
w = sys.argv[1]
src = open(f"{w}/d0.img", "rb").read()
dst = open(f"{w}/d1.img", "rb").read()
old = open(f"{w}/d1.before", "rb").read()
parts = [(2048 * 512, 40960 * 512), (43008 * 512, 40960 * 512)]
for start, length in parts:
    assert dst[start:start + length] == src[start:start + length], f"partition at {start} not copied"
keep = bytearray(old)
for start, length in parts:
    keep[start:start + length] = src[start:start + length]
assert dst == bytes(keep), "a byte outside the destination partitions changed"
PY
echo "user session ok"
