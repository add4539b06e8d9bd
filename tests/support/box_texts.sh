# Reading what the program's windows say, as a screen reader reads it: over
# the accessibility bus (AT-SPI), which the toolkit of a program started on
# the session bus made here brings up by itself. Source this file.
#
#   a11y_start DIR [AS...]  starts a session bus (its address in DIR), as
#                           the user that the command prefix AS... makes
#                           (e.g. setpriv ...), and exports its address in
#                           DBUS_SESSION_BUS_ADDRESS; programs started with
#                           it can be read. The reader runs as that user too
#   a11y_stop               ends that bus and the accessibility bus on it
#   a11y_texts              prints a line "WxH<TAB>TEXTS" for each shown
#                           window named Pelmo: its labels in order, white
#                           space made single spaces
#   a11y_box_text           waits (20 s) for a shown Pelmo window other than
#                           the main window (466x504) that has texts, and
#                           prints its texts
#   a11y_expect_box TEXT... waits for such a box and fails (status 1, the
#                           box's texts on standard error) unless its texts
#                           begin with one of the TEXTs, given as the
#                           program writes them (white space is made single
#                           spaces before comparing)
A11Y_PID=""
A11Y_AS=()

a11y_start() {
  local dir="$1"
  shift
  A11Y_AS=("$@")
  "${A11Y_AS[@]}" dbus-daemon --session --fork --nosyslog --print-address=1 --print-pid=1 \
    >"$dir/a11y-bus" 2>/dev/null || return 1
  export DBUS_SESSION_BUS_ADDRESS="$(sed -n 1p "$dir/a11y-bus")"
  A11Y_PID="$(sed -n 2p "$dir/a11y-bus")"
  [ -n "$DBUS_SESSION_BUS_ADDRESS" ] && [ -n "$A11Y_PID" ]
}

a11y_stop() {
  [ -n "$A11Y_PID" ] && kill "$A11Y_PID" 2>/dev/null
  A11Y_PID=""
  return 0
}

a11y_texts() {
  # Debian's own python3, which has the GObject bindings.
  "${A11Y_AS[@]}" env DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" DISPLAY="$DISPLAY" \
    timeout 20 /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/window_texts.py" 2>/dev/null
}

a11y_box_text() {
  local line
  for _ in $(seq 40); do
    line="$(a11y_texts | awk -F '\t' '$1 != "466x504" && $2 != "" { print $2; exit }')"
    [ -n "$line" ] && { echo "$line"; return 0; }
    sleep 0.5
  done
  return 1
}

a11y_expect_box() {
  local text expected
  text="$(a11y_box_text)" || { echo "no box could be read" >&2; return 1; }
  for expected in "$@"; do
    expected="$(printf '%s' "$expected" | tr -s ' \t\n' '   ' | sed 's/^ //; s/ $//')"
    [ "${text#"$expected"}" != "$text" ] && return 0
  done
  echo "an unexpected box: \"$text\"" >&2
  return 1
}
