#!/usr/bin/env bash
# The details of a partition row in the real program, as a person meets
# them: the pointer stays where it clicked, and rests where it moved. Each
# case on a fresh start of the program, under a private X server of its own:
#
#   pick     a source clicked, the pointer left on its row: its
#            destinations are listed, and nothing opens over the
#            destination list, heading or rows, while the pointer rests
#   under    a source picked, the pointer then resting on a destination
#            until its details show: a click on another destination row
#            beneath them queues that dump
#   nocand   a source with no candidate: the message box opens, and
#            nothing opens over it, neither while the pointer rests on the
#            row it clicked nor when it moves on over the rows
#
# With a folder as PELMO_SHOTS, the screen is saved there at each of those
# moments (pick.png, under.png and under-queued.png, nocand.png).
set -euo pipefail
program="$(realpath "$1")"
source "$(dirname "$0")/../support/x_session.sh"
x_work
failures=0

# Five disks with a Linux partition each, the first with a FAT32 partition
# as well: the only one of its type, so it has no candidate. The source
# rows: Drive0 [1] at 70, Drive0 [2] at 92, Drive1 [1] to Drive3 [1] at
# 114, 136 and 158; destination rows at 212, 234, 256 and 278.
for d in 0 1 2 3 4; do
  truncate -s 20M "$work/d$d.img"
  table='label: dos\nstart=2048, size=16384, type=83\n'
  [ "$d" = 0 ] && table="${table}size=16384, type=c\n"
  printf "$table" | sfdisk --no-reread --no-tell-kernel -q "$work/d$d.img"
done

launch() {
  x_start "$work" || return 1
  "$program" "$work"/d{0,1,2,3,4}.img >"$work/pelmo.log" 2>&1 &
  pelmo_pid=$!
  x_window 466x504 >/dev/null
}
finish() {
  [ -n "$pelmo_pid" ] && kill -KILL "$pelmo_pid" 2>/dev/null
  wait "$pelmo_pid" 2>/dev/null || true
  pelmo_pid=""
  x_stop
}

shot() { import -window root "$1"; }
# The rectangle W H X Y of a screenshot, X and Y relative to the main window.
crop() { convert "$1" -crop "${3}x${4}+$((WX + $5))+$((WY + $6))" +repage "$2"; }
same() { [ "$(compare -metric AE "$1" "$2" null: 2>&1 || true)" = 0 ]; }
# A picture with nothing dark over it: its mean brightness is at least $2
# (a list or a box is dark text on light ground; a tooltip is a dark box).
light() { awk -v m="$(convert "$1" -format '%[fx:mean]' info:)" -v min="$2" 'BEGIN { exit !(m >= min) }'; }
keep() { [ -z "${PELMO_SHOTS:-}" ] || cp "$1" "$PELMO_SHOTS/$2"; }
# Rests the pointer for three times the desktop's usual hover delay.
rest() { sleep 1.5; }
# Moves the pointer onto a point of the main window in two motions, as a
# hand does: the toolkit starts a tooltip's delay at the second.
point_at() {
  xdotool mousemove $((WX + $1 - 2)) $((WY + $2 - 1))
  sleep 0.1
  xdotool mousemove $((WX + $1)) $((WY + $2))
}
# The queue's first row shows a dump: dark text on white, which a tooltip
# (a dark box) over it is not.
queued() {
  x_mean_between 5 345 150 12 0.6 0.98 8
}

# Drive2 [1]; its candidates are the four other Linux partitions. The
# destination list as it is once they are listed and after the rest.
case_pick() {
  x_click 53 136
  x_drawn 5 278 60 14 || { echo "the four destinations are not listed"; return 1; }
  sleep 0.3
  shot "$work/listed.png"
  rest
  shot "$work/rested.png"
  keep "$work/rested.png" pick.png
  crop "$work/listed.png" "$work/dest1.png" 440 140 5 196
  crop "$work/rested.png" "$work/dest2.png" 440 140 5 196
  light "$work/dest1.png" 0.9 && same "$work/dest1.png" "$work/dest2.png" ||
    { echo "something opened over the destination list"; return 1; }
}

# The pointer rests on the second destination until its details show (the
# screen changes there); then a click on a destination row beneath them.
case_under() {
  local changed="" box bw bh bx by target="" y
  x_click 53 136
  x_drawn 5 278 60 14 || { echo "the four destinations are not listed"; return 1; }
  rest
  shot "$work/before.png"
  point_at 60 234
  for _ in $(seq 30); do
    sleep 0.2
    shot "$work/hover.png"
    box="$(convert "$work/before.png" "$work/hover.png" -compose difference -composite \
      -threshold 10% -trim -format '%w %h %X %Y' info: 2>/dev/null)" || box=""
    read -r bw bh bx by <<<"${box:-1 1 0 0}"
    if [ "$bw" -gt 40 ] && [ "$bh" -gt 20 ]; then changed=1; break; fi
  done
  [ -n "$changed" ] || { echo "no details opened"; return 1; }
  keep "$work/hover.png" under.png
  for y in 212 256 278; do
    if [ $((WX + 60)) -ge "$bx" ] && [ $((WX + 60)) -lt $((bx + bw)) ] &&
       [ $((WY + y)) -ge "$by" ] && [ $((WY + y)) -lt $((by + bh)) ]; then
      target=$y
      break
    fi
  done
  [ -n "$target" ] || { echo "no destination row under the details (${bw}x${bh}+${bx}+${by})"; return 1; }
  x_click 60 "$target"
  queued || { echo "the click on the destination at $target under the details queued nothing"; return 1; }
  shot "$work/queued.png"
  keep "$work/queued.png" under-queued.png
}

# Drive0 [2], the FAT32 partition. The box as it opens, after a rest, and
# after the pointer moved on over the source rows and rested again.
case_nocand() {
  local at="" kx ky
  x_click 53 92
  for _ in $(seq 100); do
    at="$(x_find 339x197)" && break
    sleep 0.1
  done
  [ -n "$at" ] || { echo "no message box"; return 1; }
  read -r kx ky <<<"$at"
  sleep 0.3
  shot "$work/opened.png"
  rest
  point_at 60 114
  rest
  shot "$work/boxed.png"
  keep "$work/boxed.png" nocand.png
  convert "$work/opened.png" -crop "339x197+$kx+$ky" +repage "$work/box1.png"
  convert "$work/boxed.png" -crop "339x197+$kx+$ky" +repage "$work/box2.png"
  light "$work/box1.png" 0.85 && same "$work/box1.png" "$work/box2.png" ||
    { echo "something opened over the message box"; return 1; }
  x_key_in 339x197 Return || { echo "the box did not take Return"; return 1; }
  x_gone 339x197 || { echo "the box did not close"; return 1; }
}

for name in pick under nocand; do
  if ! launch; then
    echo "FAIL $name: the main window did not open" >&2
    failures=$((failures + 1))
  elif reason="$("case_$name")"; then
    echo "ok $name"
  else
    echo "FAIL $name: $reason" >&2
    import -window root "$work/fail-$name.png" 2>/dev/null && keep "$work/fail-$name.png" "fail-$name.png"
    sed 's/^/  | /' "$work/pelmo.log" >&2
    failures=$((failures + 1))
  fi
  finish
done
[ "$failures" = 0 ] || exit 1
echo "row details ok"
