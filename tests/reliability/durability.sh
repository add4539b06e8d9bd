#!/usr/bin/env bash
# Shows that a dump counts as complete only after its destination reached
# the medium: traces a batch run by the real application object (one dump
# between two disk images; the test marks the moment the application counts
# the dump with an access() of a path that exists nowhere) and checks that
# the destination was flushed (fdatasync) after the last write handed to the
# kernel for it and before that moment. The same test shows in-process that
# a flush that fails leaves the dump uncounted.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
source tests/support/skips.sh
command -v strace >/dev/null || skip_unless_ci "no strace"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
timeout 300 xvfb-run -a -s "-screen 0 1280x1024x24" \
  strace -f -y -qq -e trace=fdatasync,fsync,access,io_uring_enter,pwrite64,pwritev,pwritev2 \
  -o "$log" \
  "$build/tests/test_gui" --gtest_filter=Reliability.CompletionIsCountedAfterTheDestinationWasFlushed \
  >/dev/null || { echo "FAIL: the batch test failed"; exit 1; }
marks="$(grep -c 'pelmo-dump-counted-complete' "$log" || true)"
[ "$marks" = 1 ] || { echo "FAIL: the completion was marked $marks times, not once"; exit 1; }
marker="$(grep -n 'pelmo-dump-counted-complete' "$log" | cut -d: -f1)"
pid="$(sed -n "${marker}p" "$log" | awk '{print $1}')"
# The program's own calls up to the mark (strace pads short process ids with
# spaces). A write is a pwrite to the destination or an io_uring_enter, which
# hands the ring's writes to the kernel: the destination has the only ring.
own="$(head -n "$marker" "$log" | grep -E "^$pid +")"
last_write="$(grep -nE "^$pid +(pwrite(64|v|v2)?\([0-9]+</[^>]*/dst>|io_uring_enter\()" <<<"$own" |
  tail -1 | cut -d: -f1)"
[ -n "$last_write" ] || { echo "FAIL: no write to the destination before the dump counted"; exit 1; }
flushes="$(tail -n +"$last_write" <<<"$own" | grep -E "^$pid +fdatasync\([0-9]+</[^>]*/dst>\) = 0" || true)"
echo "after the last write and before the dump was counted:"
echo "${flushes:-  (nothing)}"
[ -n "$flushes" ] || { echo "FAIL: the destination was not flushed before the dump counted"; exit 1; }
echo "PASS: the destination was flushed after its last write and before the dump counted as complete"
