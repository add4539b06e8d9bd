#!/usr/bin/env bash
# Shows that a dump counts as complete only after its destination reached
# the medium: traces a batch run by the real application object (one dump
# between two disk images) and checks that fdatasync of the destination
# comes before the moment the application counted the dump (the test marks
# it with an access() of a path that exists nowhere). The same test shows
# in-process that a flush that fails leaves the dump uncounted.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
command -v strace >/dev/null || { echo "SKIP: no strace"; exit 0; }
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
timeout 300 xvfb-run -a -s "-screen 0 1280x1024x24" \
  strace -f -y -qq -e trace=fdatasync,fsync,access -o "$log" \
  "$build/tests/test_gui" --gtest_filter=Reliability.CompletionIsCountedAfterTheDestinationWasFlushed \
  >/dev/null
marker="$(grep -n 'pelmo-dump-counted-complete' "$log" | head -1 | cut -d: -f1)"
[ -n "$marker" ] || { echo "FAIL: the completion was never marked"; exit 1; }
pid="$(sed -n "${marker}p" "$log" | cut -d' ' -f1)"
# strace pads short process ids with spaces, so the id is followed by one or more.
flushes="$(head -n "$marker" "$log" | grep -E "^$pid +fdatasync\([0-9]+</[^>]*/dst>\) = 0" || true)"
echo "before the dump was counted:"
echo "${flushes:-  (nothing)}"
[ -n "$flushes" ] || { echo "FAIL: the destination was not flushed before the dump counted"; exit 1; }
echo "PASS: the destination was flushed before the dump counted as complete"
