#!/usr/bin/env bash
# The whole program from launch to exit, as a user drives it: start it on
# two disk-image files under a private X server, pick two source partitions
# and their destinations with the mouse, execute, let both dumps finish,
# leave through the farewell. The process must exit with status 0 and both
# destination partitions must hold their sources' bytes, with every other
# byte of the destination disk unchanged.
set -euo pipefail
program="$(realpath "$1")"
source "$(dirname "$0")/../support/x_session.sh"
x_work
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

"$program" "$work/d0.img" "$work/d1.img" >"$work/pelmo.log" 2>&1 &
pelmo_pid=$!

# Every click is relative to the main window (found by x_window).
x_window 466x504 >/dev/null || fail "the main window did not open"
click() { xdotool mousemove $((WX + $1)) $((WY + $2)) click 1; sleep 0.4; }
# Message boxes open centred on the screen; keys go to the window under the pointer.
answer() { sleep 0.6; xdotool mousemove 640 512; sleep 0.2; xdotool key "$1"; sleep 0.4; }

click 53 70    # source: Drive0 [1], NTFS
click 53 212   # destination: Drive1 [1], the only other NTFS partition
click 53 92    # source: Drive0 [2], Linux
click 53 234   # destination: the second candidate, Drive1 [2]
click 55 478   # Execute
answer Return  # "Execute Disk Dumps?" Yes

# The batch runs in the progress window; the main window returns when it ends.
sleep 1
x_window 466x504 >/dev/null || fail "the main window did not come back"
click 407 478  # Exit: the queue is empty, so no question
answer Return  # the farewell

status=0
for _ in $(seq 100); do kill -0 "$pelmo_pid" 2>/dev/null || break; sleep 0.1; done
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
