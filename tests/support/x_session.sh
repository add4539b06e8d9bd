# Shell helpers for driving the real program under a private X server with
# xdotool. Source this file; it sets nothing up by itself.
#
#   x_work               makes a scratch folder, `work`, and on exit kills
#                        the program (pid in `pelmo_pid`), ends the X server
#                        and removes the folder
#   x_start DIR [COOKIE [SCREEN]]
#                        starts Xvfb on a free display (pid in XVFB_PID) and
#                        exports DISPLAY; DIR holds its display file. With
#                        COOKIE, an X authority file made here with a fresh
#                        key, the server admits only its holders and does not
#                        reset when its last client leaves, as a desktop
#                        session's does. SCREEN is WxHxD (1280x1024x24)
#   x_stop               ends that Xvfb
#   x_window SIZE        waits for a shown "Pelmo" window of SIZE (466x504)
#                        and prints its position "X Y"; fails after 20 s
#   x_gone SIZE          waits until no such window is shown; fails after 20 s
#   x_click X Y          clicks at the position, relative to the last window
#                        found by x_window (WX, WY)
#   x_drawn X Y W H [S]  waits until something is drawn in the rectangle,
#                        relative to the last window found: a list row
#                        appears there; fails after S seconds (20)
#   x_key_in SIZE KEY    waits for a window of SIZE, puts the pointer on it
#                        (keys go to the window under the pointer: there is
#                        no window manager) and presses KEY
#   x_queue_first_dump   in the main window: clicks the first source row and
#                        the first destination row once each, the pointer
#                        left where it clicked, and fails when the
#                        destinations or then the queued dump do not show
#
# The program's windows, all named Pelmo: the main window 466x504 (source row
# 1 at 53,70; destination row 1 at 53,212; queue row 1 at 53,350; Execute at
# 55,478; Exit at 407,478); the progress window 387x223 (Cancel at 194,200);
# the boxes "Execute Disk Dump?" 223x126, "Caution: Cancelling ..." 336x146
# and the short farewell 298x146.
XVFB_PID=""
WX=0
WY=0

x_work() {
  work="$(mktemp -d)"
  pelmo_pid=""
  trap x_work_cleanup EXIT
}

x_work_cleanup() {
  [ -n "$pelmo_pid" ] && kill -KILL "$pelmo_pid" 2>/dev/null
  x_stop
  rm -rf "$work"
}

x_start() {
  local dir="$1" cookie="${2:-}" screen="${3:-1280x1024x24}"
  local auth=() try _
  if [ -n "$cookie" ]; then
    touch "$cookie"
    xauth -f "$cookie" add ":0" . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" || return 1
    auth=(-auth "$cookie" -noreset)
  fi
  # A server that took its display but cannot be reached there (seen once
  # on a busy machine: the program found nothing at the number it gave) is
  # ended and another one started, so that a test waits for a display it
  # can use rather than failing on one it cannot.
  for try in 1 2 3; do
    rm -f "$dir/display"
    exec 3>"$dir/display"
    Xvfb -displayfd 3 "${auth[@]}" -screen 0 "$screen" -nolisten tcp >>"$dir/xvfb.log" 2>&1 &
    XVFB_PID=$!
    exec 3>&-
    for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.1; done
    if [ -s "$dir/display" ]; then
      export DISPLAY=":$(head -n1 "$dir/display")"
      # The key made for ":0" above, now for the display the server took.
      if [ -n "$cookie" ]; then
        xauth -f "$cookie" add "$DISPLAY" . "$(xauth -f "$cookie" list ":0" | awk '{print $3}')" ||
          return 1
      fi
      for _ in $(seq 50); do
        if XAUTHORITY="${cookie:-${XAUTHORITY:-}}" xdpyinfo >/dev/null 2>&1; then return 0; fi
        kill -0 "$XVFB_PID" 2>/dev/null || break
        sleep 0.1
      done
    fi
    echo "x_start: the X server of try $try could not be reached (${DISPLAY:-no display}): $(tail -n 3 "$dir/xvfb.log" 2>/dev/null)" >&2
    x_stop
  done
  return 1
}

x_stop() {
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null
  XVFB_PID=""
  return 0
}

# Prints "X Y" of the first shown window named Pelmo of the size.
x_find() {
  local w geometry
  for w in $(xdotool search --onlyvisible --name '^Pelmo$' 2>/dev/null); do
    geometry="$(xdotool getwindowgeometry "$w" 2>/dev/null)" || continue
    if grep -q "Geometry: $1\$" <<<"$geometry"; then
      sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p' <<<"$geometry"
      return 0
    fi
  done
  return 1
}

x_window() {
  local at
  # A minute: a sanitizer build on a busy machine takes its time to start.
  for _ in $(seq 600); do
    if at="$(x_find "$1")"; then
      read -r WX WY <<<"$at"
      echo "$at"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

x_gone() {
  for _ in $(seq 200); do
    x_find "$1" >/dev/null || return 0
    sleep 0.1
  done
  return 1
}

x_click() {
  xdotool mousemove $((WX + $1)) $((WY + $2)) click 1
  sleep 0.3
}

x_key_in() {
  x_window "$1" >/dev/null || return 1
  xdotool mousemove $((WX + 20)) $((WY + 20))
  sleep 0.2
  xdotool key "$2"
  sleep 0.3
}

# Waits up to $7 seconds (20 by default) until the mean brightness of the
# rectangle $3x$4 at $1,$2 of the window lies between $5 and $6 (0 black,
# 1 white).
x_mean_between() {
  local mean
  for _ in $(seq $((${7:-20} * 5))); do
    mean="$(import -window root -crop "${3}x${4}+$((WX + $1))+$((WY + $2))" \
      -format '%[fx:mean]' info: 2>/dev/null)" || mean=1
    awk -v m="$mean" -v lo="$5" -v hi="$6" 'BEGIN { exit !(m > lo && m < hi) }' && return 0
    sleep 0.2
  done
  return 1
}

# Something is drawn when the rectangle is not plain white.
x_drawn() {
  x_mean_between "$1" "$2" "$3" "$4" -1 0.98 "${5:-20}"
}

x_queue_first_dump() {
  x_click 53 70                        # the first source row
  x_drawn 5 205 60 14 || return 1      # its destinations are listed
  x_click 53 212                       # the first destination row
  x_drawn 5 345 150 12 || return 1     # the queue shows the dump
}
