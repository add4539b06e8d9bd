#!/usr/bin/env bash
# The real program used as a careless or hostile administrator would, from a
# terminal, on image files and (as root) loop devices: standard error on a
# pipe whose reader goes away, paths that are no disks, a destination that
# cannot be opened, a source cut short mid-dump, a destination partition past
# its disk's end, another program writing the source, control characters in
# paths and operands, a partition number too large, relative links to
# partition nodes. Every case checks the status, the line that says why, and
# that no byte of a destination outside the asked partition changed.
set -Eeuo pipefail
program="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../support/loop_devices.sh
source "$here/../support/loop_devices.sh"
work="$(mktemp -d)"
loops=()
mounts=()
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || fusermount -u "$m" 2>/dev/null || true; done
  for l in "${loops[@]}"; do loop_detach "$l" 2>/dev/null || true; done
  losetup -l -n -O NAME,BACK-FILE 2>/dev/null | while read -r l file; do
    case "$file" in "$work"/*) loop_detach "$l" 2>/dev/null || true ;; esac
  done
  chattr -i "$work"/* 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# A command that fails outside the checks ends the test: say which.
trap 'echo "FAIL [${case:-set-up}]: line $LINENO: \"$BASH_COMMAND\" exited with $?"' ERR
cd "$work"
chmod 755 "$work"
export LC_ALL=C
unset DISPLAY WAYLAND_DISPLAY
python=/usr/bin/python3
[ -x "$python" ] || python=python3
root=false
[ "$(id -u)" = 0 ] && root=true
fuse=false
"$python" -c 'import fusepy' 2>/dev/null && [ -e /dev/fuse ] && $root && fuse=true

failures=0
fail() {
  echo "FAIL [$case]: $*"
  failures=$((failures + 1))
}
skipped() {
  # A machine set up for the tests has root, FUSE and strace.
  if [ "${CI:-}" = true ]; then fail "cannot run here: $*"; else echo "SKIP [$case]: $*"; fi
}

# The source: two Linux partitions of random bytes. The destination: two
# Linux partitions, zeros.
start=$((2048 * 512))
part=$((40960 * 512))
truncate -s 64M src.img blank.img
printf 'label: dos\nstart=2048, size=40960, type=83\nsize=40960, type=83\n' |
  sfdisk --no-reread --no-tell-kernel -q src.img
dd if=/dev/urandom of=src.img bs=1M seek=1 count=40 conv=notrunc status=none
printf 'label: dos\nstart=2048, size=40960, type=83\nsize=40960, type=83\n' |
  sfdisk --no-reread --no-tell-kernel -q blank.img
fresh() { cp --sparse=always blank.img dst.img; }

run() {
  status=0
  "$program" "$@" </dev/null >out.log 2>err.log || status=$?
}
expect_status() { [ "$status" = "$1" ] || fail "status $status, expected $1: $(tail -5 "${2:-err.log}")"; }
has_line() { grep -qxF -- "$1" "${2:-err.log}" || fail "no line '$1' in: $(cat "${2:-err.log}")"; }
has_text() { grep -qF -- "$1" "${2:-err.log}" || fail "no '$1' in: $(cat "${2:-err.log}")"; }
# Partition 1 of the source arrived in partition 1 of dst.img, and nothing
# of dst.img outside it changed.
copied() {
  local dst=dst.img
  cmp -s -i "$start:$start" -n "$part" src.img "$dst" || fail "the copy differs from the source"
  cmp -s -n "$start" blank.img "$dst" || fail "bytes before the destination partition changed"
  cmp -s -i $((start + part)) blank.img "$dst" || fail "bytes after the destination partition changed"
}
unchanged() { cmp -s "${2:-blank.img}" "${1:-dst.img}" || fail "the destination changed"; }
attach() {
  local dev
  dev="$(loop_attach "$@")" || fail "no loop device over $* with its own partitions"
  loops+=("$dev")
  echo "$dev"
}
# slow_disk NAME: a loop device over a FUSE file backed by NAME whose writes
# are slow (a dump of one partition takes about 8 s: 160 write requests of
# 128 KiB, each 50 ms late); its node in $slow.
slow_disk() {
  mkdir -p fz
  "$python" "$here/../support/changing_disk.py" "$1" fz -1 0.05 &
  slow_pid=$!
  pids+=($!)
  mounts+=("$work/fz")
  for _ in $(seq 100); do [ -e fz/disk.img ] && break; sleep 0.05; done
  slow="$(attach fz/disk.img)"
}
slow_done() {
  loop_detach "$slow"
  for _ in $(seq 100); do fusermount -u fz 2>/dev/null && break; sleep 0.1; done
  mounts=()
  # The daemon holds its backing image open for writing until it has gone,
  # and the next case's look for other writers of that image would find it.
  for _ in $(seq 100); do kill -0 "$slow_pid" 2>/dev/null || break; sleep 0.1; done
  wait "$slow_pid" 2>/dev/null || true
}

# ---- A closed standard error ends nothing -------------------------------------------
case="2>&1 | head -c 10"
fresh
set +o pipefail
"$program" --yes --dump Drive0:1 Drive1:1 src.img dst.img </dev/null 2>&1 | head -c 10 >head.log
status="${PIPESTATUS[0]}"
set -o pipefail
expect_status 0 head.log
[ "$(cat head.log)" = "Execute Di" ] || fail "head read '$(cat head.log)'"
copied

# Standard error on a pipe whose reader goes away one second into a slow
# dump: the next progress line, five seconds in, finds no reader. The dump
# goes on to its end, status 0, and the journal (a socket of the test's own,
# in a private mount namespace) has the line that says so and the result.
case="reader gone mid-dump"
if ! $fuse || ! unshare -m true 2>/dev/null; then
  skipped "needs root, a mount namespace and FUSE (python3-fusepy)"
else
  fresh
  slow_disk dst.img
  cat >receive.py <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(30)
open(sys.argv[2] + ".ready", "w").close()
with open(sys.argv[2], "w") as f:
    try:
        while True:
            f.write(s.recv(65536).decode().replace("\n", "\t") + "\n")
            f.flush()
    except socket.timeout:
        pass
PY
  unshare -m bash -c '
    mount -t tmpfs tmpfs /run
    mkdir -p /run/systemd/journal
    python3 receive.py /run/systemd/journal/socket journal.log &
    receiver=$!
    for _ in $(seq 100); do [ -e journal.log.ready ] && break; sleep 0.05; done
    status=0
    "$1" --yes --dump Drive0:1 Drive1:1 src.img "$2" </dev/null 2> >(
      while IFS= read -r line; do
        echo "$line" >>read.log
        case "$line" in *"  0%  0 bytes of "*) sleep 1; exit 0 ;; esac
      done) || status=$?
    echo "$status" >status
    sleep 0.5
    kill "$receiver"
  ' _ "$program" "$slow"
  status="$(cat status)"
  expect_status 0 read.log
  slow_done
  copied
  has_text "Dump 1 of 1: Drive0 Partition 1 -> Drive1 Partition 1    0%  0 bytes of 20.0 MiB" read.log
  has_text "MESSAGE=standard error is gone (Broken pipe); what the program does goes on, and its lines go to the journal only" journal.log
  has_text "MESSAGE=Dump 1 of 1: Drive0 Partition 1 -> Drive1 Partition 1: completed, 20.0 MiB in " journal.log
fi

# ---- Paths that are no disks are never opened ---------------------------------------
case="no disks"
mkfifo fifo
mkdir folder
"$python" -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' sock
odd=(fifo /dev/null /dev/zero folder sock)
notdisk() { echo "pelmo: $1: not a disk or disk-image file ($2); left out"; }
expected="$(notdisk fifo "a FIFO")
$(notdisk /dev/null "a character device")
$(notdisk /dev/zero "a character device")
$(notdisk folder "a directory")
$(notdisk sock "a socket")"
tracer=()
if command -v strace >/dev/null; then
  tracer=(strace -f -qq -e trace=open,openat -o trace.log)
else
  skipped "no strace: the opens are not traced"
fi
for args in "--list src.img" "--yes --dump Drive0:1 Drive6:1 src.img"; do
  fresh
  status=0
  # shellcheck disable=SC2086
  timeout 20 "${tracer[@]}" "$program" $args "${odd[@]}" dst.img </dev/null >out.log 2>err.log ||
    status=$?
  case="no disks: $args"
  [ "$status" != 124 ] || fail "it hung"
  if [ "${args%% *}" = --list ]; then
    expect_status 1
    grep -qE '^Drive6  dst\.img +disk-image file ' out.log || fail "dst.img not listed: $(cat out.log)"
  else
    expect_status 0
    copied
  fi
  [ "$(grep '^pelmo: .*; left out$' err.log)" = "$expected" ] || fail "left out: $(cat err.log)"
  if [ "${#tracer[@]}" -gt 0 ]; then
    for p in "${odd[@]}"; do
      ! grep -F "\"$p\"" trace.log || fail "$p was opened"
    done
  fi
done

# ---- A destination that cannot be opened says why -----------------------------------
case="immutable destination"
fresh
if chattr +i dst.img 2>/dev/null; then
  run --yes --dump Drive0:1 Drive1:1 src.img dst.img
  chattr -i dst.img
  expect_status 1
  has_line "Unable to prime Disk Dump."
  has_line "pelmo: cannot open Drive1 (dst.img) for reading and writing: Operation not permitted"
  unchanged
else
  skipped "the file system of $work takes no immutable flag"
fi

case="destination the user may not write"
if $root && command -v setpriv >/dev/null; then
  fresh
  chmod 644 src.img dst.img
  cp "$program" pelmo  # the build tree need not be open to nobody
  status=0
  setpriv --reuid=nobody --regid=nogroup --clear-groups ./pelmo --yes --dump Drive0:1 Drive1:1 \
    src.img dst.img </dev/null >out.log 2>err.log || status=$?
  expect_status 1
  has_line "Unable to prime Disk Dump."
  has_line "pelmo: cannot open Drive1 (dst.img) for reading and writing: Permission denied"
  unchanged
else
  skipped "needs root and setpriv to run as another user"
fi

# A source cut short while it is copied onto a slow disk: the short read is
# asked about (Yes: abandon), with the byte where it ended and how much came.
case="source cut short mid-dump"
if ! $fuse; then
  skipped "needs root and FUSE (python3-fusepy)"
else
  fresh
  cp src.img cut.img
  slow_disk dst.img
  # Cut 18 MiB into the partition, half a second in: the dump reads 16 MiB
  # ahead of what it has written, and the slow disk (128 KiB a request, each
  # 50 ms late) takes more than a second and a half to write the first 4 MiB.
  cut=$((start + 18 * 1024 * 1024 + 1000))
  (sleep 0.5 && truncate -s "$cut" cut.img) &
  pids+=($!)
  run --yes --dump Drive0:1 Drive1:1 cut.img "$slow"
  slow_done
  expect_status 1
  has_text "Unable to read a full buffer of information."
  has_line "Abandon current Disk Dump?"
  has_line "[Y/n] y (--yes)"
  line="$(grep -E '^pelmo: reading Drive0 \(cut.img\) at byte [0-9]+ of the partition \(byte [0-9]+ of Drive0\) gave [0-9]+ of the [0-9]+ bytes asked, without an error: it ends there, before its partition.s end at byte '"$((start + part))"' of Drive0$' err.log)" ||
    fail "no line for the short read: $(cat err.log)"
  at="$(sed -E 's/.* at byte ([0-9]+) of the partition \(byte ([0-9]+) of Drive0\) gave ([0-9]+) .*/\1+\3/' <<<"$line")"
  on_disk="$(sed -E 's/.* at byte ([0-9]+) of the partition \(byte ([0-9]+) of Drive0\) gave ([0-9]+) .*/\2+\3/' <<<"$line")"
  [ $((start + at)) = "$cut" ] || fail "the line puts the end at byte $at of the partition, not $((cut - start)): $line"
  [ $((on_disk)) = "$cut" ] || fail "the line puts the end at byte $on_disk of the drive, not $cut: $line"
  has_text "Dump 1 of 1: Drive0 Partition 1 -> Drive1 Partition 1: abandoned at byte "
  cmp -s -n "$start" blank.img dst.img || fail "bytes before the destination partition changed"
  cmp -s -i $((start + part)) blank.img dst.img || fail "bytes after the destination partition changed"
fi

# ---- A destination partition past the end of its disk -------------------------------
# Partition 2 of the table runs to byte 26214400 of a disk of 12 MiB: a loop
# device limited to 12 MiB of the image, and the image itself cut there.
case="partition past the disk's end"
truncate -s 64M long.img
printf 'label: dos\nstart=2048, size=8192, type=83\nstart=10240, size=40960, type=83\n' |
  sfdisk --no-reread --no-tell-kernel -q long.img
truncate -s 12M short.img
dd if=long.img of=short.img bs=1M count=12 conv=notrunc status=none
cp short.img short-before.img
past="its partition 2 runs from byte 5242880 to byte 26214400 of Drive1, past the end of the disk (12582912 bytes)"
run --yes --dump Drive0:1 Drive1:2 src.img short.img
# A table that does not fit its image may also be refused as a destination
# before the batch (status 2); either way nothing is written.
[ "$status" = 1 ] || [ "$status" = 2 ] || fail "status $status: $(cat err.log)"
[ "$status" = 2 ] || has_line "pelmo: refusing to write Drive1 (short.img); nothing was written: $past"
unchanged short.img short-before.img
if $root; then
  cp long.img long-before.img
  dev="$(attach --sizelimit $((12 * 1024 * 1024)) long.img)"
  run --yes --dump Drive0:1 Drive1:2 src.img "$dev"
  expect_status 1
  has_line "pelmo: refusing to write Drive1 ($dev); nothing was written: $past"
  has_text "Dump 1 of 1: Drive0 Partition 1 -> Drive1 Partition 2: refused, nothing written: Unable to write to Destination Disk."
  unchanged long.img long-before.img
else
  skipped "the loop device needs root"
fi

# ---- Another program writing the source is asked about ------------------------------
# The writer holds the source open for writing: the image itself, or (as
# root) a loop device's partition over it.
case="source written by another program"
writers=("src.img")
$root && writers+=("loop")
for target in "${writers[@]}"; do
  case="source written by another program: $target"
  fresh
  node=src.img
  if [ "$target" = loop ]; then
    dev="$(attach src.img)"
    node="${dev}p1"
  fi
  sleep 60 3<>"$node" &
  writer=$!
  pids+=("$writer")
  for _ in $(seq 50); do [ -e "/proc/$writer/fd/3" ] && break; sleep 0.05; done
  run --yes --dump Drive0:1 Drive1:1 src.img dst.img
  kill "$writer"
  expect_status 0
  has_line "Source Partition in use by the system:"
  has_line "Drive0 Partition 1 (written by sleep)"
  has_line "pelmo: source Drive0 Partition 1 (src.img) is in use: ${node#/dev/} is open for writing by sleep (pid $writer); its copy may not be consistent"
  has_text "[y/N] y (--yes)"
  copied
  [ "$target" != loop ] || loop_detach "$dev"
done

# ---- Operands and paths reach the terminal escaped ----------------------------------
case="control characters"
esc=$'\e'
cp src.img "odd${esc}[31m.img"
fresh
rows=(
  "2|pelmo: Drive0:\\x1b[2J: not a partition: give DriveN:K as 'pelmo --list' prints them (drive and partition), or a partition's device node such as /dev/sdb1|--dump|Drive0:${esc}[2J|Drive1:1"
  "2|pelmo: unknown option '--${esc}]0;owned${esc}\\'; see 'pelmo --help'|--${esc}]0;owned${esc}\\"
  "2|pelmo: Drive0:99999999999999999999: Drive0 has no partition 99999999999999999999 to dump; 'pelmo --list' prints them|--dump|Drive0:99999999999999999999|Drive1:1"
  "2|pelmo: Drive7:1: no drive Drive7 with partitions; 'pelmo --list' prints them|--dump|Drive7:1|Drive1:1"
)
for row in "${rows[@]}"; do
  IFS='|' read -r want line args_text <<<"$row"
  IFS='|' read -r -a args <<<"$args_text"
  case="operand: ${line:7:40}"
  run --yes "${args[@]}" "odd${esc}[31m.img" dst.img
  expect_status "$want"
  has_line "${line//${esc}/\\x1b}"
  ! grep -q "$esc" err.log out.log || fail "an ESC byte reached the terminal: $(cat -v err.log)"
  unchanged
done
case="a path with an ESC byte, listed"
run --list "odd${esc}[31m.img" "gone${esc}[2J"
expect_status 1
grep -qE '^Drive0  odd\\x1b\[31m\.img  disk-image file  ' out.log || fail "not listed escaped: $(cat -v out.log)"
has_line "pelmo: gone\\x1b[2J: No such file or directory; left out"
! grep -q "$esc" err.log out.log || fail "an ESC byte reached the terminal: $(cat -v out.log err.log)"

# ---- Partition nodes through links, relative and absolute ----------------------------
if $root; then
  dev="$(attach src.img)"
  mkdir -p links/deep
  ln -s "${dev}p1" links/absolute
  ln -s "../../../../..${dev}p1" links/deep/relative
  for operand in "${dev}p1" links/absolute ./links/absolute "$work/links/absolute" \
    links/deep/relative "$work/links/deep/relative"; do
    case="source node as $operand"
    fresh
    run --yes --dump "$operand" Drive1:1 "$dev" dst.img
    expect_status 0
    has_text "Dump 1 of 1: Drive0 Partition 1 -> Drive1 Partition 1: completed"
    copied
  done
  case="a relative path that names nothing"
  run --yes --dump links/missing Drive1:1 "$dev" dst.img
  expect_status 2
  has_line "pelmo: links/missing: No such file or directory"
else
  case="links"
  skipped "loop devices need root"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all careless-use cases passed"
