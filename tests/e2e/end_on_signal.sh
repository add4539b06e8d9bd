#!/usr/bin/env bash
# The real program ended from outside, on two disk-image files of 256 MiB
# with one partition each (the source's filled with random bytes, the
# destination's empty), each case under a private X server of its own:
#
#   dump      SIGTERM, SIGINT, SIGHUP while a dump is in flight: status
#             128 + n, one line on stderr naming the dump and the byte it
#             stopped at; the destination holds the source's bytes up to
#             that byte and nothing else changed
#   dumpbox   the same with the progress window's "Cancel Disk Dump?" box
#             up, unanswered
#   cancel    Cancel in the progress window, answered Yes: the same line,
#             from the user, and the destination behind it; the main window
#             comes back, and a signal then ends the program with status 0
#   display   the X server killed mid-dump: the same line and destination
#   queued    a dump queued, main window up, no batch: status 0 at once,
#             no question, the destination unchanged
#   question  "Execute Disk Dump?" up, unanswered: status 0 at once, the
#             destination unchanged
#   after     main window back after a finished batch: status 0 at once,
#             no farewell
set -euo pipefail
program="$(realpath "$1")"
source "$(dirname "$0")/../support/x_session.sh"
x_work
failures=0
passes=0
status=0

# The partition: sectors 2048 to the end.
start=$((2048 * 512))
for name in src blank; do
  truncate -s 256M "$work/$name.img"
  printf 'label: dos\nlabel-id: 0x5e1f0000\nstart=2048, type=83\n' |
    sfdisk --no-reread --no-tell-kernel -q "$work/$name.img"
done
dd if=/dev/urandom of="$work/src.img" bs=1M seek=1 count=255 conv=notrunc status=none
total=$(($(stat -c %s "$work/src.img") - start))

# Starts the program on the source and a fresh destination, main window up.
launch() {
  cp --sparse=always "$work/blank.img" "$work/dst.img"
  x_start "$work" || return 1
  # A background job of this shell would start with SIGINT ignored, and the
  # program keeps a signal ignored that it was started with.
  env --default-signal=HUP,INT,TERM "$program" "$work/src.img" "$work/dst.img" \
    >"$work/out.log" 2>"$work/err.log" &
  pelmo_pid=$!
  x_window 466x504 >/dev/null
}

# Waits up to 10 s for the program to end; its status goes to $status.
ended() {
  status=0
  for _ in $(seq 100); do kill -0 "$pelmo_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pelmo_pid" 2>/dev/null; then
    status="still running"
    return 0
  fi
  wait "$pelmo_pid" || status=$?
  pelmo_pid=""
}

# Queues the dump, executes it, waits until its first bytes are on the
# destination, and then stops the program there (SIGSTOP): the dump is in
# flight, and stays so until resume, however fast the machine copies. Sets
# frozen_at to the bytes of the partition copied at that moment.
frozen_at=""
start_dump() {
  x_queue_first_dump || return 1
  x_click 55 478                    # Execute
  # "Execute Disk Dump?" Yes, and at once the watch for the first bytes.
  x_window 223x126 >/dev/null || return 1
  xdotool mousemove $((WX + 20)) $((WY + 20))
  sleep 0.2
  xdotool key Return
  for _ in $(seq 20000); do
    if cmp -s -i "$start" -n 4096 "$work/src.img" "$work/dst.img"; then
      kill -STOP "$pelmo_pid"
      sleep 0.2  # a write handed to the kernel still lands
      frozen_at="$(copied_bytes)"
      [ "$frozen_at" -lt "$total" ] || { echo "the dump ended before it was stopped"; return 1; }
      return 0
    fi
    sleep 0.001
  done
  return 1
}
resume() { kill -CONT "$pelmo_pid"; }

# Lets the stopped program go on in slices of 10 ms until it shows window $1
# (the progress window maps only after the first write, and may not be up
# yet where the program was stopped), then holds it stopped again there and
# moves frozen_at along. Fails if the dump ends on the way.
until_window() {
  local at
  for _ in $(seq 3000); do
    if at="$(x_find "$1")"; then
      read -r WX WY <<<"$at"
      sleep 0.2  # a write handed to the kernel still lands
      frozen_at="$(copied_bytes)"
      return 0
    fi
    resume
    sleep 0.01
    kill -STOP "$pelmo_pid"
    [ "$(copied_bytes)" -lt "$total" ] || { echo "the dump ended before $1 showed"; return 1; }
  done
  echo "no window $1"
  return 1
}

# How many bytes at the start of the partition the destination has of the
# source's (a byte that happens to match beyond them counts too).
copied_bytes() {
  local differ
  differ="$(cmp -i "$start" "$work/src.img" "$work/dst.img" 2>/dev/null | sed -n 's/.* byte \([0-9]*\),.*/\1/p')"
  echo "$((${differ:-$((total + 1))} - 1))"
}

# The destination holds the source's first $1 bytes of the partition and is
# the blank image everywhere else.
copied_prefix() {
  local at="$1"
  cmp -s -n "$start" "$work/blank.img" "$work/dst.img" || { echo "the table changed"; return 1; }
  cmp -s -i "$start" -n "$at" "$work/src.img" "$work/dst.img" ||
    { echo "the first $at bytes are not the source's"; return 1; }
  cmp -s -i "$((start + at))" "$work/blank.img" "$work/dst.img" ||
    { echo "a byte after byte $at changed"; return 1; }
}

# What stderr holds besides the line that says a batch runs without a lock
# against suspend (no logind on a test machine).
other_lines() {
  grep -v '^pelmo: no lock against suspend for this batch' "$work/err.log" || true
}

# The stop line of stderr and the destination behind it; $1 names the cause.
# The line gives the byte of the partition and the same byte of the drive.
check_stop() {
  local line at on_disk
  line="$(grep -E "^pelmo: $1: stopped the dump of Drive0 partition 1 onto Drive1 partition 1 at byte [0-9]+ of $total of the partition \(byte [0-9]+ of Drive1\); the destination holds a partial copy\$" "$work/err.log")" ||
    { echo "no stop line for $1"; return 1; }
  [ "$(other_lines | wc -l)" = 1 ] || { echo "more on stderr than the line"; return 1; }
  at="$(sed -E 's/.* at byte ([0-9]+) of.*/\1/' <<<"$line")"
  on_disk="$(sed -E 's/.*\(byte ([0-9]+) of Drive1\).*/\1/' <<<"$line")"
  [ "$on_disk" = $((start + at)) ] || { echo "byte $at of the partition named as byte $on_disk of the drive"; return 1; }
  [ "$at" -gt 0 ] && [ "$at" -lt "$total" ] || { echo "stopped at byte $at"; return 1; }
  # Where the program was stopped, give or take a few writes after it went on.
  [ "$at" -ge $((frozen_at - 4096)) ] && [ "$at" -le $((frozen_at + 4 * 1048576)) ] ||
    { echo "stopped at byte $at, far from byte $frozen_at where it was held"; return 1; }
  copied_prefix "$at"
}

signal_number() { kill -l "$1"; }

run_case() {
  local kind="$1" sig="$2" want
  launch || { echo "the main window did not open"; return 1; }
  case "$kind" in
    dump)
      start_dump || { echo "the dump did not start"; return 1; }
      kill -s "$sig" "$pelmo_pid"
      resume
      ended
      want=$((128 + $(signal_number "$sig")))
      [ "$status" = "$want" ] || { echo "status $status, not $want"; return 1; }
      check_stop "SIG$sig"
      ;;
    dumpbox)
      start_dump || { echo "the dump did not start"; return 1; }
      # The click waits for the program on the display's connection.
      until_window 387x223 || return 1
      x_click 194 200  # Cancel in the progress window
      resume
      x_window 336x146 >/dev/null || { echo "no caution box"; return 1; }
      kill -s "$sig" "$pelmo_pid"
      ended
      want=$((128 + $(signal_number "$sig")))
      [ "$status" = "$want" ] || { echo "status $status, not $want"; return 1; }
      check_stop "SIG$sig"
      ;;
    cancel)
      start_dump || { echo "the dump did not start"; return 1; }
      until_window 387x223 || return 1
      x_click 194 200  # Cancel in the progress window
      resume
      x_key_in 336x146 Return || { echo "no caution box"; return 1; }  # Yes
      x_window 466x504 >/dev/null || { echo "the main window did not come back"; return 1; }
      x_gone 387x223 || { echo "the progress window stayed"; return 1; }
      kill -s "$sig" "$pelmo_pid"
      ended
      [ "$status" = 0 ] || { echo "status $status, not 0"; return 1; }
      check_stop "cancelled by the user"
      ;;
    display)
      start_dump || { echo "the dump did not start"; return 1; }
      x_stop
      resume
      ended
      [ "$status" != "still running" ] && [ "$status" != 0 ] || { echo "status $status"; return 1; }
      check_stop "lost the display"
      ;;
    queued | question)
      x_queue_first_dump || { echo "the dump was not queued"; return 1; }
      if [ "$kind" = question ]; then
        x_click 55 478  # Execute
        x_window 223x126 >/dev/null || { echo "no question"; return 1; }
      fi
      kill -s "$sig" "$pelmo_pid"
      ended
      [ "$status" = 0 ] || { echo "status $status, not 0"; return 1; }
      [ -z "$(other_lines)" ] || { echo "stderr: $(cat "$work/err.log")"; return 1; }
      cmp -s "$work/blank.img" "$work/dst.img" || { echo "the destination changed"; return 1; }
      ;;
    after)
      start_dump || { echo "the dump did not start"; return 1; }
      resume
      for _ in $(seq 600); do
        cmp -s -i "$start" "$work/src.img" "$work/dst.img" && break
        sleep 0.1
      done
      x_window 466x504 >/dev/null || { echo "the main window did not come back"; return 1; }
      kill -s "$sig" "$pelmo_pid"
      ended
      [ "$status" = 0 ] || { echo "status $status, not 0"; return 1; }
      [ -z "$(other_lines)" ] || { echo "stderr: $(cat "$work/err.log")"; return 1; }
      copied_prefix "$total"
      ;;
  esac
}

cases=(
  "dump TERM"
  "dump INT"
  "dump HUP"
  "dumpbox TERM"
  "cancel TERM"
  "display -"
  "queued TERM"
  "question INT"
  "after HUP"
)
for c in "${cases[@]}"; do
  read -r kind sig <<<"$c"
  if run_case "$kind" "$sig" >"$work/why" 2>&1; then
    echo "ok   $kind $sig"
    passes=$((passes + 1))
  else
    echo "FAIL $kind $sig: $(cat "$work/why")"
    sed 's/^/     | /' "$work/err.log" 2>/dev/null || true
    failures=$((failures + 1))
  fi
  if [ -n "$pelmo_pid" ]; then
    kill -KILL "$pelmo_pid" 2>/dev/null || true
    wait "$pelmo_pid" 2>/dev/null || true
  fi
  pelmo_pid=""
  x_stop
done
echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
