#!/usr/bin/env bash
# The real program started on paths that are not disks, under a private X
# server: two disk-image files with one partition each, and between them a
# FIFO, a character device (/dev/null) and a file that does not exist yet.
# Each of the three gets one line on standard error, and the main window
# opens with the two images' partitions: nothing waits on the FIFO. Once
# the missing file is made, a Re-Start lists its partition too, between
# the other two (it kept its drive number), and says again what it left
# out. Two of the paths are given the long way round ("sub/../fifo",
# "//later.img"): the lines name them by their plain paths. Exit, with
# nothing queued, ends the program with status 0.
set -euo pipefail
program="$(realpath "$1")"
source "$(dirname "$0")/../support/x_session.sh"
x_work
fail() {
  echo "FAIL: $*" >&2
  echo "standard error of the program:" >&2
  cat "$work/err.log" >&2 || true
  exit 1
}

image() {
  truncate -s 8M "$1"
  printf 'label: dos\nstart=2048, size=8192, type=83\n' |
    sfdisk --no-reread --no-tell-kernel -q "$1"
}
image "$work/a.img"
image "$work/b.img"
mkfifo "$work/fifo"
mkdir "$work/sub"

x_start "$work" || fail "no X server"
"$program" "$work/a.img" "$work/sub/../fifo" /dev/null "$work//later.img" "$work/b.img" \
  >"$work/out.log" 2>"$work/err.log" &
pelmo_pid=$!
x_window 466x504 >/dev/null || fail "the main window did not open"

left_out="pelmo: $work/fifo: not a disk or disk-image file (a FIFO); left out
pelmo: /dev/null: not a disk or disk-image file (a character device); left out"
missing="pelmo: $work/later.img: No such file or directory; left out"
[ "$(cat "$work/err.log")" = "$left_out
$missing" ] || fail "standard error at start-up"

# Source rows 1 and 2 (Drive0 and Drive4) are listed, row 3 is not.
x_drawn 5 85 60 14 || fail "the second image's partition is not listed"
if x_drawn 5 107 60 14 2; then fail "a third source row before the Re-Start"; fi

image "$work/later.img"
x_click 290 478  # Re-Start
x_drawn 5 107 60 14 || fail "the new image's partition is not listed after the Re-Start"
[ "$(cat "$work/err.log")" = "$left_out
$missing
$left_out" ] || fail "standard error after the Re-Start"

x_click 407 478  # Exit: nothing queued, so no question
status=0
for _ in $(seq 100); do kill -0 "$pelmo_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pelmo_pid" 2>/dev/null && fail "still running after Exit"
wait "$pelmo_pid" || status=$?
pelmo_pid=""
[ "$status" = 0 ] || fail "exit status $status"
echo "PASS: three lines at start-up, window opened, Re-Start listed the new image, status 0"
