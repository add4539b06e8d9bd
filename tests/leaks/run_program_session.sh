#!/usr/bin/env bash
# The real program's whole session under LeakSanitizer: the sanitizer build
# of app/pelmo started on two disk-image files under a private X server,
# driven with the mouse and keys (queue a dump, execute, let it finish, exit,
# farewell). The process must leave with status 0 and LeakSanitizer must
# report nothing: lsan.supp names only the toolkit's own allocations, none
# of the program's objects. Takes the build directory of a -DPELMO_SANITIZE=ON
# build.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build-sanitize}"
program="$PWD/$build/app/pelmo"
[ -x "$program" ] || { echo "no $program: build with -DPELMO_SANITIZE=ON first" >&2; exit 2; }
source tests/support/x_session.sh

x_work
fail() {
  [ -n "${PELMO_FAIL_SHOT:-}" ] && import -window root "$PELMO_FAIL_SHOT" 2>/dev/null
  echo "FAIL: $*" >&2
  [ -f "$work/pelmo.log" ] && sed 's/^/  | /' "$work/pelmo.log" >&2
  exit 1
}

for d in 0 1; do
  truncate -s 32M "$work/d$d.img"
  printf 'label: dos\nstart=2048, type=83\n' |
    sfdisk --no-reread --no-tell-kernel -q "$work/d$d.img"
done
dd if=/dev/urandom of="$work/d0.img" bs=1M seek=1 count=31 conv=notrunc status=none

x_start "$work" || fail "no X server"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:fast_unwind_on_malloc=0:malloc_context_size=40
export LSAN_OPTIONS="suppressions=$PWD/tests/leaks/lsan.supp:print_suppressions=1"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$program" "$work/d0.img" "$work/d1.img" >"$work/pelmo.log" 2>&1 &
pelmo_pid=$!

x_window 466x504 >/dev/null || fail "the main window did not open"
x_queue_first_dump || fail "the dump was not queued"  # Drive0 [1] onto Drive1 [1]
x_click 55 478  # Execute
x_key_in 223x126 Return || fail "no question before the batch"  # "Execute Disk Dump?" Yes
# The batch runs in the progress window; the main window returns when it ends.
for _ in $(seq 600); do
  cmp -s -i 1048576 -n $((31 << 20)) "$work/d0.img" "$work/d1.img" && break
  sleep 0.1
done
x_window 466x504 >/dev/null || fail "the main window did not come back"
x_click 407 478  # Exit: the queue is empty, so no question
x_key_in 298x146 Return || fail "no farewell"

status=0
for _ in $(seq 300); do kill -0 "$pelmo_pid" 2>/dev/null || break; sleep 0.1; done
wait "$pelmo_pid" || status=$?
pelmo_pid=""
[ "$status" = 0 ] || fail "exit status $status"
if grep -q 'ERROR: LeakSanitizer\|ERROR: AddressSanitizer\|runtime error' "$work/pelmo.log"; then
  fail "the sanitizers reported"
fi
cmp -s -i 1048576 -n $((31 << 20)) "$work/d0.img" "$work/d1.img" || fail "the partition was not copied"
sed -n '/Suppressions used/,/^-*$/p' "$work/pelmo.log"
echo "program session under LeakSanitizer ok"
