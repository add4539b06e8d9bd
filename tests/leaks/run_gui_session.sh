#!/usr/bin/env bash
# A whole GUI session under LeakSanitizer: the application object runs its
# own main loop from launch to exit (queue two dumps, execute, cancel the
# first, let the second finish, exit, farewell), driven through its windows
# (Reliability.AWholeSessionFromLaunchToExit). Any leak not named in
# lsan.supp, which holds only the toolkit's own allocations, fails the run.
# Takes the build directory of a -DPELMO_SANITIZE=ON build.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build-sanitize}"
binary="$build/tests/test_gui"
[ -x "$binary" ] || { echo "no $binary: build with -DPELMO_SANITIZE=ON first" >&2; exit 2; }
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:fast_unwind_on_malloc=0:malloc_context_size=40
export LSAN_OPTIONS="suppressions=$PWD/tests/leaks/lsan.supp:print_suppressions=1"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
timeout 600 xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$binary" --gtest_filter=Reliability.AWholeSessionFromLaunchToExit
