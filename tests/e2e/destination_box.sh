#!/usr/bin/env bash
# The window's answer to a destination that changes under a dump: the real
# program on two disk-image files of 256 MiB under a private X server, a
# dump queued and executed with the mouse, held (SIGSTOP) as its first
# bytes land, the change made, the dump let go on. The dump must end with
# the write-failure box, the reason that says what changed beneath its
# text, and the main window back once the box is answered:
#
#   table     sfdisk --no-reread shrinks partition 1 and makes a partition
#             2 at its old bytes
#   replaced  another image moved to the destination's path (mv); the file
#             now there keeps its bytes
#
# With PELMO_SHOTS set to a folder, a screenshot of each box is left there.
set -euo pipefail
program="$(realpath "$1")"
here="$(dirname "$0")"
source "$here/../support/x_session.sh"
source "$here/../support/box_texts.sh"
x_work
trap 'a11y_stop; x_work_cleanup' EXIT
failures=0
fail() {
  echo "FAIL [$case]: $*"
  failures=$((failures + 1))
}

start=$((2048 * 512))
for name in src blank; do
  truncate -s 256M "$work/$name.img"
  printf 'label: dos\nlabel-id: 0x5e1f0000\nstart=2048, type=83\n' |
    sfdisk --no-reread --no-tell-kernel -q "$work/$name.img"
done
dd if=/dev/urandom of="$work/src.img" bs=1M seek=1 count=255 conv=notrunc status=none
end=$((256 * 1048576 - 1))
newtable='label: dos
label-id: 0x5e1f0000
start=2048, size=100000, type=83
start=102048, type=83'
failure_box="Unable to write to Destination Disk.

Abandoning Disk Dump."

x_start "$work" || { echo "FAIL: no X server"; exit 1; }
a11y_start "$work" || { echo "FAIL: no session bus for reading the boxes"; exit 1; }

rows=(
  "table|sfdisk --no-reread --no-tell-kernel -q \$work/dst.img <<<\"\$newtable\"|the partition table on the medium changed: partition 1 shrank: it was bytes $start to $end, now bytes $start to $((start + 100000 * 512 - 1)); partition 2 (bytes $((102048 * 512)) to $end) now lies over what was partition 1 (bytes $start to $end)"
  "replaced|mv \$work/other.img \$work/dst.img|\$work/dst.img now names another file (inode @other), not the file written (inode @dst, which no path names now)"
)
for row in "${rows[@]}"; do
  IFS='|' read -r case change why <<<"$row"
  cp --sparse=always "$work/blank.img" "$work/dst.img"
  cp --sparse=always "$work/blank.img" "$work/other.img"
  why="${why//@other/$(stat -c %i "$work/other.img")}"
  why="${why//@dst/$(stat -c %i "$work/dst.img")}"
  why="$(eval "echo \"$why\"")"
  "$program" "$work/src.img" "$work/dst.img" >"$work/out.log" 2>"$work/err.log" &
  pelmo_pid=$!
  x_window 466x504 >/dev/null || { fail "the main window did not open"; continue; }
  x_queue_first_dump || { fail "the dump could not be queued"; continue; }
  x_click 55 478                    # Execute
  x_window 223x126 >/dev/null || { fail "no execute question"; continue; }
  xdotool mousemove $((WX + 20)) $((WY + 20))
  sleep 0.2
  xdotool key Return
  for _ in $(seq 20000); do
    cmp -s -i "$start" -n 4096 "$work/src.img" "$work/dst.img" && break
    sleep 0.001
  done
  kill -STOP "$pelmo_pid"
  sleep 0.2
  cmp -s -i "$start" "$work/src.img" "$work/dst.img" && fail "the dump ended before it was held"
  eval "$change"
  kill -CONT "$pelmo_pid"
  text=""
  for _ in $(seq 120); do
    text="$(a11y_texts | awk -F '\t' '$2 ~ /^Unable to write/ { print $2; exit }')"
    [ -n "$text" ] && break
    sleep 0.5
  done
  reason="not counting the copy onto Drive1 ($work/dst.img) as complete: $why"
  want="$(printf '%s %s' "$failure_box" "$reason" | tr -s ' \t\n' '   ')"
  [ "$text" = "$want" ] || fail "the box says \"$text\", not \"$want\""
  grep -qxF "pelmo: $reason" "$work/err.log" || fail "no line 'pelmo: $reason' on stderr"
  if [ -n "${PELMO_SHOTS:-}" ]; then
    mkdir -p "$PELMO_SHOTS"
    import -window root "$PELMO_SHOTS/destination-$case.png"
  fi
  # The box opens centred on the screen; keys go to the window under the pointer.
  xdotool mousemove 640 512
  sleep 0.2
  xdotool key Return
  x_window 466x504 >/dev/null || fail "the main window did not come back after the box"
  [ "$case" != replaced ] || cmp -s "$work/blank.img" "$work/dst.img" ||
    fail "the file moved to the destination's path was written"
  kill "$pelmo_pid" 2>/dev/null || true
  wait "$pelmo_pid" 2>/dev/null || true
  pelmo_pid=""
done

if [ "$failures" != 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "both boxes shown with their reasons"
