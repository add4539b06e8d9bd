#!/usr/bin/env bash
# The README's run command given by root from a desktop user's terminal (as
# after su or sudo, with the user's HOME and session folder still in the
# environment), in a checkout that belongs to that user ("nobody" here):
#   - relative paths are found from the folder the command was given in;
#   - the program opens its window on the user's display and leaves with 0;
#   - no file in the checkout, the user's home or session folder belongs to
#     root afterwards.
# Builds a copy of the checkout without tests, as setup.sh run does, so it
# takes a few minutes; CI runs it. Needs root.
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "skipped: needs root"; exit 77; }
source_dir="$(realpath "$(dirname "$0")/../..")"
source "$source_dir/tests/support/x_session.sh"
work="$(mktemp -d)"
chmod 755 "$work"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  x_stop
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The user's checkout (the tracked files as they are now), home, session
# folder and disk images.
mkdir "$work/checkout" "$work/home" "$work/runtime" "$work/images"
(cd "$source_dir" && git ls-files -z | xargs -0 cp --parents -t "$work/checkout")
for d in 0 1; do
  truncate -s 16M "$work/images/d$d.img"
  printf 'label: dos\nstart=2048, size=8192, type=83\n' |
    sfdisk --no-reread --no-tell-kernel -q "$work/images/d$d.img"
done
chown -R 65534:65534 "$work/checkout" "$work/home" "$work/runtime" "$work/images"
chmod 700 "$work/runtime"

# The user's display, with the user's cookie.
cookie="$work/home/.Xauthority"
x_start "$work" "$cookie" || fail "Xvfb did not start"
display="$DISPLAY"
chown 65534:65534 "$cookie"

as_root_in_session() {
  (cd "$work/images" && env HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" DISPLAY="$display" \
    XAUTHORITY="$cookie" PELMO_BUILD_DIR=build "$@")
}

# The build, and relative paths from where the command was given.
as_root_in_session bash "$work/checkout/scripts/setup.sh" run --list d0.img d1.img >"$work/list" 2>"$work/build.log" ||
  { tail -n 30 "$work/build.log" >&2; fail "setup.sh run --list failed"; }
grep -q "^Drive0  $work/images/d0.img  disk-image file" "$work/list" ||
  fail "relative paths were not taken from the folder of the command: $(cat "$work/list")"
grep -q '^Drive1  1 ' "$work/list" || fail "the second image's partition is not listed: $(cat "$work/list")"
[ ! -e "$work/checkout/build/tests" ] || fail "the run set-up built the tests"
[ ! -e "$work/checkout/build/bench" ] || fail "the run set-up built the benchmark"

# The window on the user's display, left through Exit.
as_root_in_session bash "$work/checkout/scripts/setup.sh" run d0.img d1.img >"$work/run.log" 2>&1 &
pid=$!
export DISPLAY="$display" XAUTHORITY="$cookie"
position=""
for _ in $(seq 600); do
  position="$(x_find 466x504)" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$position" ] || fail "the main window did not open: $(tail -n 20 "$work/run.log")"
read -r wx wy <<<"$position"
sleep 0.5
xdotool mousemove $((wx + 407)) $((wy + 478)) click 1
status=0
for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "status $status: $(tail -n 20 "$work/run.log")"

rooted="$(find "$work/checkout" "$work/home" "$work/runtime" -uid 0 | head -n 20 || true)"
[ -z "$rooted" ] || fail "root-owned files left behind: $rooted"
echo "root run ok"
