#!/usr/bin/env bash
# Screenshots of the program's two main windows at three screen scales, for
# looking at by hand (not run by the tests): the main window with a full
# queue of dumps, and the progress window in the middle of a dump, each at
# scale 1, with GDK_DPI_SCALE=1.5 (larger fonts) and with GDK_SCALE=2 (every
# pixel doubled). The program runs on disk-image files under a private X
# server; nothing of the machine's own disks is touched.
#
#   bash scripts/screenshots.sh [PROGRAM] [FOLDER]
#
# PROGRAM defaults to build/app/pelmo, FOLDER to build/screenshots/. Writes
# main-<scale>.png and progress-<scale>.png there, <scale> being scale1,
# dpi1.5 and scale2. Needs Xvfb, xdotool and imagemagick's import.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
program="$(realpath "${1:-$here/build/app/pelmo}")"
out="$(mkdir -p "${2:-$here/build/screenshots}" && realpath "${2:-$here/build/screenshots}")"
work="$(mktemp -d)"
xvfb_pid=""
pelmo_pid=""
cleanup() {
  [ -n "$pelmo_pid" ] && kill -CONT "$pelmo_pid" 2>/dev/null && kill "$pelmo_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Twelve drives, so that the lists need their scroll bars and the names run
# to two digits: each holds one Linux partition, large enough that a batch of
# eight dumps takes a few seconds.
drives=()
for d in $(seq 0 11); do
  truncate -s 130M "$work/d$d.img"
  printf 'label: dos\nstart=2048, size=262144, type=83\n' |
    sfdisk --no-reread --no-tell-kernel -q "$work/d$d.img"
  drives+=("$work/d$d.img")
done

# The window named Pelmo whose size is not $1 (or any, for "-"): prints
# "ID X Y W H" of the first one shown.
pelmo_window() {
  local w geometry
  for w in $(xdotool search --onlyvisible --name '^Pelmo$' 2>/dev/null); do
    geometry="$(xdotool getwindowgeometry "$w" 2>/dev/null)" || continue
    read -r x y < <(sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p' <<<"$geometry")
    read -r width height < <(sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p' <<<"$geometry")
    [ "$1" != "-" ] && [ "${width}x${height}" = "$1" ] && continue
    echo "$w $x $y $width $height"
    return 0
  done
  return 1
}
wait_window() {
  local found
  for _ in $(seq 200); do
    found="$(pelmo_window "$1")" && { echo "$found"; return 0; }
    sleep 0.1
  done
  return 1
}
shoot() {  # X Y W H FILE
  import -window root -crop "${3}x${4}+${1}+${2}" +repage "$5"
}

# Clicks at a point of the main window, in its own pixels.
click() {
  xdotool mousemove $((wx + $1)) $((wy + $2)) click 1
  sleep 0.4
}

# NAME, then where the main window has its first source row (its middle:
# X Y), the height of a row, the middle of the first destination row (Y) and
# the Execute button (X Y), in the window's pixels; then the environment of
# the program.
run_at() {
  local name="$1" row_x="$2" row_y="$3" row_h="$4" dest_y="$5" exec_x="$6" exec_y="$7"
  shift 7
  rm -f "$work/display"
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 "$work/display")"

  env "$@" "$program" "${drives[@]}" >"$work/pelmo-$name.log" 2>&1 &
  pelmo_pid=$!
  read -r _ wx wy ww wh < <(wait_window -) || fail "$name: the main window did not open"
  local main="${ww}x${wh}"
  sleep 1

  # Eight dumps: the first four sources, each to the first drive it may go to.
  local i
  for i in 0 1 2 3 0 1 2 3; do
    click "$row_x" $((row_y + row_h * i))  # a source row
    click "$row_x" "$dest_y"               # the first destination row
  done
  sleep 0.5
  shoot "$wx" "$wy" "$ww" "$wh" "$out/main-$name.png"

  click "$exec_x" "$exec_y"  # Execute
  sleep 0.6
  # The question is centred on the screen; keys go to the window under the pointer.
  xdotool mousemove 960 600
  sleep 0.2
  xdotool key Return
  local found px py pw ph
  found="$(wait_window "$main")" || fail "$name: no progress window"
  read -r _ px py pw ph <<<"$found"
  sleep 2
  kill -STOP "$pelmo_pid"  # holds the dump where it is while the picture is taken
  sleep 0.3
  shoot "$px" "$py" "$pw" "$ph" "$out/progress-$name.png"
  kill -CONT "$pelmo_pid"

  kill "$pelmo_pid" 2>/dev/null || true
  wait "$pelmo_pid" 2>/dev/null || true
  pelmo_pid=""
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
  echo "$name: main window $main, progress window ${pw}x${ph}"
}

# Rows are 22 pixels at scale 1 and 25 with the larger fonts; at GDK_SCALE=2
# every length doubles.
run_at scale1 53 70 22 212 55 478 GDK_SCALE=1 GDK_DPI_SCALE=1
run_at dpi1.5 60 85 25 291 80 694 GDK_SCALE=1 GDK_DPI_SCALE=1.5
run_at scale2 106 140 44 424 110 956 GDK_SCALE=2 GDK_DPI_SCALE=1
echo "screenshots in $out"
