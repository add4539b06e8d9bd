#!/usr/bin/env bash
# pelmo --dump, the real program with no display: dumps between image files
# and (as root) between loop devices compared byte for byte, the questions
# answered on a pseudo-terminal and by --yes, the refusals with their status
# and line, --verify against a disk that reads back other bytes than it was
# given, and SIGINT and SIGTERM mid-dump. Standard output stays empty in
# every case.
set -euo pipefail
program="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../support/loop_devices.sh
source "$here/../support/loop_devices.sh"
work="$(mktemp -d)"
loops=()
mounts=()
fuse_pid=""
# Detaches a loop device of this test and forgets it, so that the number,
# once another program has it, is not detached again. Its partitions go
# first: partitions added by hand outlive a detach, and the next user of
# the number would find them.
detach() {
  local dev kept=() l
  for dev in "$@"; do
    loop_detach "$dev" 2>/dev/null || true
    kept=()
    for l in "${loops[@]}"; do [ "$l" = "$dev" ] || kept+=("$l"); done
    loops=("${kept[@]}")
  done
}
cleanup() {
  for m in "${mounts[@]}"; do
    fsfreeze -u "$m" 2>/dev/null || true
    umount "$m" 2>/dev/null || fusermount -u "$m" 2>/dev/null || true
  done
  for l in "${loops[@]}"; do loop_detach "$l" 2>/dev/null || true; done
  # Devices attached inside $(...) are not in the array: every loop device
  # over a file of this test goes too.
  losetup -l -n -O NAME,BACK-FILE 2>/dev/null | while read -r l file; do
    case "$file" in "$work"/*) loop_detach "$l" 2>/dev/null || true ;; esac
  done
  if [ -n "${userloop:-}" ]; then chown "$owner" "$userloop" "$userloop"p* 2>/dev/null || true; fi
  if [ -n "$fuse_pid" ]; then kill "$fuse_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
export LC_ALL=C
unset DISPLAY WAYLAND_DISPLAY
# The pseudo-terminal's driver and the FUSE daemon are the system's Python.
python=/usr/bin/python3
[ -x "$python" ] || python=python3

failures=0
fail() {
  echo "FAIL [$case]: $*"
  failures=$((failures + 1))
}

# Two images: the source with two Linux partitions of random bytes, the
# destination with a Linux partition, an NTFS one and a Linux one.
start=$((2048 * 512))
part=$((40960 * 512))
truncate -s 64M src.img blank.img
printf 'label: dos\nstart=2048, size=40960, type=83\nsize=40960, type=83\n' |
  sfdisk --no-reread --no-tell-kernel -q src.img
dd if=/dev/urandom of=src.img bs=1M seek=1 count=40 conv=notrunc status=none
printf 'label: dos\nstart=2048, size=40960, type=83\nsize=40960, type=7\nsize=40960, type=83\n' |
  sfdisk --no-reread --no-tell-kernel -q blank.img
fresh() { cp --sparse=always blank.img dst.img; }

# run ARG...: the program on src.img, dst.img and the paths in $extra, with
# stdin from nowhere; its status in $status, stderr in err.log. Stdout must
# be empty.
extra=""
run() {
  status=0
  # shellcheck disable=SC2086
  "$program" "$@" src.img dst.img $extra </dev/null >out.log 2>err.log || status=$?
  [ ! -s out.log ] || fail "standard output is not empty: $(head -c 200 out.log)"
}
# on_tty LOG ANSWER... -- ARG...: the same on a pseudo-terminal.
on_tty() {
  local log="$1"
  shift
  local answers=()
  while [ "$1" != -- ]; do answers+=("$1"); shift; done
  shift
  status=0
  "$python" "$here/on_terminal.py" "$log" "${answers[@]}" -- "$program" "$@" src.img dst.img ||
    status=$?
}
expect_status() { [ "$status" = "$1" ] || fail "status $status, expected $1: $(tr -d '\r' <"${2:-err.log}" | tail -5)"; }
has_line() { tr -d '\r' <"${2:-err.log}" | grep -qxF -- "$1" || fail "no line '$1' in: $(tr -d '\r' <"${2:-err.log}")"; }
has_text() { tr -d '\r' <"${2:-err.log}" | grep -qF -- "$1" || fail "no '$1' in: $(tr -d '\r' <"${2:-err.log}")"; }
# copied SRC-OFFSET DST-OFFSET [FILE]: the partition's bytes arrived, and
# nothing of the destination outside it changed.
copied() {
  local dst="${3:-dst.img}"
  cmp -s -i "$1:$2" -n "$part" src.img "$dst" || fail "the copy differs from the source"
  cmp -s -n "$2" blank.img "$dst" || fail "bytes before the destination partition changed"
  cmp -s -i $(($2 + part)) blank.img "$dst" || fail "bytes after the destination partition changed"
}
unchanged() { cmp -s blank.img dst.img || fail "the destination changed"; }
# has_block TEXT FILE: FILE holds TEXT, its lines in order and together (a
# pattern of grep -F with newlines would match any one of its lines).
has_block() {
  tr -d '\r' <"$2" | tr '\n' '\v' | grep -qF -- "$(printf '%s' "$1" | tr '\n' '\v')"
}
# at_byte LINE: N of the first "at byte N [of TOTAL] of the partition (byte M
# of DriveK)" in LINE, where M must be N past the partition's start ($start);
# empty when there is none, or M is not.
at_byte() {
  local re='.* at byte ([0-9]+) of ([0-9]+ of )?the partition \(byte ([0-9]+) of Drive[0-9]+\).*'
  local n m
  n="$(sed -nE "s/$re/\1/p" <<<"$1")"
  m="$(sed -nE "s/$re/\3/p" <<<"$1")"
  if [ -n "$n" ] && [ "$m" = $((start + n)) ]; then echo "$n"; fi
}
# holds_up_to N SRC SRC-OFFSET DST BLANK: the destination partition (at
# $start) holds the source's first N bytes and the blank image's from there.
holds_up_to() {
  cmp -s -i "$3:$start" -n "$1" "$2" "$4" || fail "the first $1 bytes are not the source's"
  cmp -s -i $((start + $1)) "$5" "$4" || fail "bytes from byte $1 of the partition on were written"
}

# ---- A dump between image files, no display, no toolkit ---------------------------
case=images
fresh
run --yes --dump Drive0:2 Drive1:1
expect_status 0
copied $((start + part)) "$start"
has_line "Execute Disk Dump? [Y/n] y (--yes)"
has_text "Dump 1 of 1: Drive0 Partition 2 -> Drive1 Partition 1: completed, 20.0 MiB in"
grep -q $'\r' err.log && fail "a line was rewritten in place on a file"
# The terminal ends with its own summary, not the window's farewell.
has_line "1 dump: 1 completed, 0 refused, 0 abandoned; exit status 0"
grep -q "Thank you\|restart" err.log && fail "the window's farewell on the terminal: $(cat err.log)"

# Two dumps, the second onto an image that another program holds locked,
# given by a path with '..' and '//' in it: the first completes, the second
# is refused before its first write, the line names the image by its plain
# path, and the summary counts both; status 1.
case="one completed, one refused"
fresh
cp --sparse=always blank.img locked.img
mkdir -p sub
rm -f locked stop
"$python" - <<'PY' &
import fcntl, os, time
fd = os.open("locked.img", os.O_RDONLY)
fcntl.lockf(fd, fcntl.LOCK_SH, 0, 0)
open("locked", "w").close()
deadline = time.time() + 60
while time.time() < deadline and not os.path.exists("stop"):
    time.sleep(0.02)
PY
locker=$!
for _ in $(seq 100); do [ -e locked ] && break; sleep 0.05; done
status=0
"$program" --yes --dump Drive0:1 Drive1:1 --dump Drive0:2 Drive2:1 src.img dst.img sub/..//locked.img \
  </dev/null >out.log 2>err.log || status=$?
touch stop
wait "$locker" || true
expect_status 1
copied "$start" "$start"
cmp -s blank.img locked.img || fail "the locked image was written"
has_text "Dump 1 of 2: Drive0 Partition 1 -> Drive1 Partition 1: completed, 20.0 MiB in"
has_text "Dump 2 of 2: Drive0 Partition 2 -> Drive2 Partition 1: refused, nothing written: Unable to write to Destination Disk. (refusing to write Drive2 ($(pwd -P)/locked.img); nothing was written: "
grep -q "^pelmo: refusing to write Drive2 ($(pwd -P)/locked.img); nothing was written: .*\(locked\|writing\)" err.log ||
  fail "no line says that nothing was written to the locked image: $(cat err.log)"
has_line "2 dumps: 1 completed, 1 refused, 0 abandoned; exit status 1"
grep -q "Thank you\|restart" err.log && fail "the window's farewell on the terminal: $(cat err.log)"

# A display named and listening, X11 and Wayland alike: nothing connects.
case=no-display
fresh
mkdir -p xdg && chmod 700 xdg
"$python" - "$work" <<'PY' &
import os, socket, sys, time
work = sys.argv[1]
listeners = []
for path in (work + "/x11", work + "/xdg/wayland-test"):
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    s.listen(4)
    s.setblocking(False)
    listeners.append(s)
open(work + "/listening", "w").close()
deadline = time.time() + 60
while time.time() < deadline and not os.path.exists(work + "/stop"):
    for s in listeners:
        try:
            s.accept()
            open(work + "/connected", "a").write(s.getsockname() + "\n")
        except BlockingIOError:
            pass
    time.sleep(0.02)
PY
listener=$!
for _ in $(seq 100); do [ -e listening ] && break; sleep 0.05; done
status=0
DISPLAY="unix:$work/x11" XDG_RUNTIME_DIR="$work/xdg" WAYLAND_DISPLAY=wayland-test \
  "$program" --yes --dump Drive0:1 Drive1:1 src.img dst.img </dev/null >out.log 2>err.log || status=$?
sleep 0.2
touch stop
wait "$listener" || true
expect_status 0
copied "$start" "$start"
[ ! -e connected ] || fail "the program connected to the display: $(cat connected)"
[ ! -s out.log ] || fail "standard output is not empty"

# ---- Questions without a terminal ---------------------------------------------------
case=no-terminal
fresh
run --dump Drive0:1 Drive1:1
expect_status 1
unchanged
has_line 'pelmo: a question needs an answer and standard input is not a terminal: "Execute Disk Dump?"; answered No, nothing is written (answer on a terminal, or give --yes)'
[ "$(grep -c '^pelmo: a question' err.log)" = 1 ] || fail "the unanswered question was reported more than once"

# ---- Usage errors: status 2, one line, nothing written ----------------------------
# An image whose second partition overlaps the first (sfdisk refuses to make
# one): a destination that may not be written.
cp --sparse=always blank.img overlap.img
"$python" - overlap.img <<'PY'
import struct, sys
with open(sys.argv[1], "r+b") as f:
    f.seek(446 + 16)
    f.write(bytes([0, 0, 0, 0, 0x83, 0, 0, 0]) + struct.pack("<II", 20480, 40960))
PY
usage_rows=(
  "missing operand|pelmo: --dump needs a SOURCE and a DESTINATION partition; see 'pelmo --help'|--dump Drive0:1 --verify"
  "unknown drive|pelmo: Drive5:1: no drive Drive5 with partitions; 'pelmo --list' prints them|--dump Drive0:1 Drive5:1"
  "unknown partition|pelmo: Drive0:9: Drive0 has no partition 9 to dump; 'pelmo --list' prints them|--dump Drive0:9 Drive1:1"
  "not a name|pelmo: sdb1: not a partition: give DriveN:K as 'pelmo --list' prints them (drive and partition), or a partition's device node such as /dev/sdb1|--dump Drive0:1 sdb1"
  "not a partition node|pelmo: /dev/null: not a partition's device node|--dump /dev/null Drive1:1"
  "same partition|pelmo: --dump Drive1:1 Drive1:1: the source and the destination are the same partition|--dump Drive1:1 Drive1:1"
  "different type|pelmo: partition 2 of Drive1 not queued as a destination for partition 1 of Drive0: its type (NTFS) does not pair with the source's (Linux Ext2)|--dump Drive0:1 Drive1:2"
  "unsafe destination|pelmo: partition 2 of Drive2 not queued as a destination: it overlaps partition 1 (disk bytes 1048576 to 22020095)|--dump Drive0:1 Drive2:2|overlap.img"
  "yes alone|pelmo: --yes and --verify go with --dump; see 'pelmo --help'|--yes"
)
for row in "${usage_rows[@]}"; do
  IFS='|' read -r case line args extra <<<"$row"
  fresh
  # shellcheck disable=SC2086
  run --yes $args
  extra=""
  expect_status 2
  unchanged
  has_line "$line"
  [ "$(wc -l <err.log)" = 1 ] || fail "more than one line: $(cat err.log)"
done
# A good pair beside a bad one runs nothing either.
case=one-bad-pair
fresh
run --yes --dump Drive0:1 Drive1:1 --dump Drive0:1 Drive1:2
expect_status 2
unchanged

# ---- Questions on a terminal -------------------------------------------------------
# The execute question: answered No, by its default (Yes), and by the end
# of the input (No); the progress line is rewritten in place.
tty_rows=(
  "no|n|1|pelmo: the dumps were not executed; nothing was written"
  "default|-|0|Dump 1 of 1: Drive0 Partition 1 -> Drive1 Partition 1: completed"
  "end of input|EOF|1|pelmo: the dumps were not executed; nothing was written"
)
for row in "${tty_rows[@]}"; do
  IFS='|' read -r case answer want text <<<"$row"
  [ "$answer" = - ] && answer=""
  fresh
  on_tty tty.log "$answer" -- --dump Drive0:1 Drive1:1
  expect_status "$want" tty.log
  has_text "Execute Disk Dump? [Y/n] " tty.log
  has_text "$text" tty.log
  if [ "$want" = 0 ]; then
    copied "$start" "$start"
    grep -qF $'\r'"Dump 1 of 1: Drive0 Partition 1 -> Drive1 Partition 1  " tty.log ||
      fail "no progress line rewritten in place"
  else
    unchanged
  fi
done

# A short read mid-dump: the source image ends inside its second
# partition. Yes, typed or by --yes, gives the dump up; it is abandoned
# where it stood and the status is 1.
cp src.img short.img
truncate -s $((start + part + part / 2)) short.img
shortq="Unable to read a full buffer of information.

Destination Disk corruption may result.

Abandon current Disk Dump?"
for how in typed yes; do
  case="short read ($how)"
  fresh
  status=0
  if [ "$how" = typed ]; then
    "$python" "$here/on_terminal.py" tty.log y y -- "$program" --dump Drive0:2 Drive1:1 short.img dst.img ||
      status=$?
    log=tty.log
  else
    "$program" --yes --dump Drive0:2 Drive1:1 short.img dst.img </dev/null >out.log 2>err.log || status=$?
    log=err.log
  fi
  expect_status 1 "$log"
  has_block "$shortq" "$log" || fail "the short-read question was not asked: $(cat "$log")"
  has_text "Dump 1 of 1: Drive0 Partition 2 -> Drive1 Partition 1: abandoned at byte $((part / 2)) of $part of the partition (byte $((start + part / 2)) of Drive1): Unable to read a full buffer of information." "$log"
  cmp -s -i "$((start + part)):$start" -n $((part / 2)) short.img dst.img || fail "the bytes before the short read were not copied"
done

# A signal while the short-read question waits mid-dump: the batch ends as
# under the window with a box up, with the line that says where.
case="signal at a question mid-dump"
fresh
status=0
"$python" "$here/on_terminal.py" tty.log y INT -- "$program" --dump Drive0:2 Drive1:1 short.img dst.img ||
  status=$?
expect_status 130 tty.log
has_line "pelmo: SIGINT: stopped the dump of Drive0 partition 2 onto Drive1 partition 1 at byte $((part / 2)) of $part of the partition (byte $((start + part / 2)) of Drive1); the destination holds a partial copy" tty.log
cmp -s -i "$((start + part)):$start" -n $((part / 2)) short.img dst.img || fail "the bytes before the short read were not copied"

# A signal while the execute question waits: nothing written, 128 + n.
case="signal at a question"
fresh
on_tty tty.log INT -- --dump Drive0:1 Drive1:1
expect_status 130 tty.log
has_line "pelmo: SIGINT: stopped before any dump ran; nothing was written" tty.log
unchanged

# ---- --verify between images ---------------------------------------------------------
case=verify
fresh
run --yes --verify --dump Drive0:1 Drive1:1 --dump Drive0:2 Drive1:1
expect_status 0
has_text "Dump 1 of 2: Drive0 Partition 1 -> Drive1 Partition 1: completed and verified, 20.0 MiB in"
has_text "Dump 2 of 2: Drive0 Partition 2 -> Drive1 Partition 1: completed and verified, 20.0 MiB in"
copied $((start + part)) "$start"

# ---- Signals mid-dump ----------------------------------------------------------------
# 256 MiB of random bytes, so that the dump is still in flight when its
# first bytes are seen on the destination.
truncate -s 256M big.img bigblank.img
for f in big.img bigblank.img; do
  printf 'label: dos\nstart=2048, type=83\n' | sfdisk --no-reread --no-tell-kernel -q "$f"
done
dd if=/dev/urandom of=big.img bs=1M seek=1 count=255 conv=notrunc status=none
bigtotal=$((256 * 1048576 - start))
for sig in INT TERM; do
  case="SIG$sig mid-dump"
  cp --sparse=always bigblank.img bigdst.img
  env --default-signal=INT,TERM "$program" --yes --dump Drive0:1 Drive1:1 big.img bigdst.img \
    </dev/null >out.log 2>err.log &
  pid=$!
  # Held (SIGSTOP) as soon as its first bytes land, so that the signal
  # finds the dump in flight on a machine of any speed.
  for _ in $(seq 4000); do
    cmp -s -i "$start" -n 4096 big.img bigdst.img && break
    sleep 0.002
  done
  kill -STOP "$pid"
  kill -s "$sig" "$pid"
  kill -CONT "$pid"
  status=0
  wait "$pid" || status=$?
  want=$((128 + $(kill -l "$sig")))
  expect_status "$want"
  # The stop line and the result line name the same byte, the end of what
  # the destination holds of the copy.
  line="$(grep "^pelmo: SIG$sig: stopped the dump of Drive0 partition 1 onto Drive1 partition 1 at byte .*; the destination holds a partial copy$" err.log || true)"
  at="$(at_byte "$line")"
  result="$(grep "^Dump 1 of 1: Drive0 Partition 1 -> Drive1 Partition 1: cancelled at byte [0-9]* of $bigtotal of the partition " err.log || true)"
  if [ -z "$at" ]; then
    fail "no line saying where the dump stopped: $(cat err.log)"
  else
    [ "$at" -gt 0 ] && [ "$at" -lt "$bigtotal" ] || fail "stopped at byte $at of $bigtotal"
    [ "$(at_byte "$result")" = "$at" ] || fail "the result line does not say byte $at: $result"
    holds_up_to "$at" big.img "$start" bigdst.img bigblank.img
  fi
  has_line "1 dump: 0 completed, 0 refused, 0 abandoned, 1 cancelled; exit status $want"
  [ ! -s out.log ] || fail "standard output is not empty"
done

# ---- Lengths that are no whole number of pieces ---------------------------------------
# A source partition of 5001 sectors (two whole pieces of 1 MiB and part of
# a third) onto a longer destination whose bytes are random: the copy
# arrives byte for byte, and nothing of the destination beyond it changes.
# copied_exactly SRC SRC-OFFSET DST DST-OFFSET LENGTH BEFORE
copied_exactly() {
  cmp -s -i "$2:$4" -n "$5" "$1" "$3" || fail "the copy differs from the source: $(cmp -i "$2:$4" -n "$5" "$1" "$3" 2>&1)"
  cmp -s -n "$4" "$6" "$3" || fail "bytes before the copy changed"
  cmp -s -i $(($4 + $5)) "$6" "$3" || fail "bytes after the copy changed: $(cmp -i $(($4 + $5)) "$6" "$3" 2>&1)"
}
truncate -s 16M piece.img piecedst.img
printf 'label: dos\nstart=2048, size=5001, type=83\n' | sfdisk --no-reread --no-tell-kernel -q piece.img
printf 'label: dos\nstart=4096, size=8000, type=83\n' | sfdisk --no-reread --no-tell-kernel -q piecedst.img
dd if=/dev/urandom of=piece.img bs=512 seek=2048 count=5001 conv=notrunc status=none
dd if=/dev/urandom of=piecedst.img bs=512 seek=4096 count=8000 conv=notrunc status=none
cp piecedst.img piecebefore.img
case="pieces between images"
status=0
"$program" --yes --dump Drive0:1 Drive1:1 piece.img piecedst.img </dev/null >out.log 2>err.log || status=$?
expect_status 0
copied_exactly piece.img $((2048 * 512)) piecedst.img $((4096 * 512)) $((5001 * 512)) piecebefore.img

# ---- As root: loop devices, a mounted destination, a disk that changes bytes -------
if [ "$(id -u)" != 0 ]; then
  echo "SKIP loop devices, mounts and FUSE: not root"
else
  # Each partition node is waited for until it is the partition's own: a
  # node left from an earlier device of the same name may still lead to
  # another's partition (loop_attach).
  attach() {
    local dev
    dev="$(loop_attach "$1")" || fail "no loop device over $1 with its own partitions"
    loops+=("$dev")
    echo "$dev"
  }
  fresh
  srcdev="$(attach src.img)"
  dstdev="$(attach dst.img)"

  case="loop devices by node"
  status=0
  "$program" --yes --dump "${srcdev}p2" "${dstdev}p1" "$srcdev" "$dstdev" </dev/null >out.log 2>err.log ||
    status=$?
  expect_status 0
  copied $((start + part)) "$start"
  has_text "Dump 1 of 1: Drive0 Partition 2 -> Drive1 Partition 1: completed"

  case="pieces between loop devices"
  cp piecebefore.img piecedst.img
  pdev="$(attach piece.img)"
  pdstdev="$(attach piecedst.img)"
  status=0
  "$program" --yes --dump "${pdev}p1" "${pdstdev}p1" "$pdev" "$pdstdev" </dev/null >out.log 2>err.log ||
    status=$?
  expect_status 0
  detach "$pdev" "$pdstdev"
  copied_exactly piece.img $((2048 * 512)) piecedst.img $((4096 * 512)) $((5001 * 512)) piecebefore.img

  case="node of another disk"
  status=0
  "$program" --yes --dump "${srcdev}p1" "${dstdev}p1" "$dstdev" </dev/null >out.log 2>err.log || status=$?
  expect_status 2
  has_line "pelmo: ${srcdev}p1: its disk is not one of the drives; 'pelmo --list' prints them (give the disk as a path to use it)"

  # A source mounted read-write: the window's question, default No, with
  # its reason beneath the text, asked on the terminal (an empty answer
  # takes No) and answered by --yes.
  case="source in use"
  detach "$srcdev"
  mkfs.ext4 -q -F -E offset=$start src.img 20M
  srcdev="$(attach src.img)"
  mkdir -p srcmnt
  mount "${srcdev}p1" srcmnt
  mounts+=("$work/srcmnt")
  inuse="Source Partition in use by the system:

Drive0 Partition 1 (mounted read-write)

A partition that changes while it is
copied may not give a consistent copy.

Execute Disk Dump anyway?
pelmo: source Drive0 Partition 1 ($srcdev) is in use: ${srcdev#/dev/}p1 mounted at $work/srcmnt (read-write); its copy may not be consistent
[y/N] "
  fresh
  status=0
  "$python" "$here/on_terminal.py" tty.log y "" -- "$program" --dump Drive0:1 Drive1:1 "$srcdev" dst.img ||
    status=$?
  expect_status 1 tty.log
  has_block "$inuse" tty.log || fail "the in-use question was not asked: $(cat tty.log)"
  unchanged
  status=0
  "$program" --yes --dump Drive0:1 Drive1:1 "$srcdev" dst.img </dev/null >out.log 2>err.log || status=$?
  expect_status 0
  has_block "$inuse""y (--yes)" err.log || fail "the in-use question was not answered: $(cat err.log)"
  has_text "Dump 1 of 1: Drive0 Partition 1 -> Drive1 Partition 1: completed"
  umount srcmnt
  mounts=()

  # A length that is not a whole number of sectors: a source of 40961
  # sectors of 512 bytes onto a disk of 4096-byte sectors. Yes gives the
  # dump up before it is queued; No queues it.
  case="length question"
  truncate -s 64M odd.img
  printf 'label: dos\nstart=2048, size=40961, type=83\n' | sfdisk --no-reread --no-tell-kernel -q odd.img
  truncate -s 64M big4k.img
  k4="$(losetup -f --show -b 4096 big4k.img)"
  loops+=("$k4")
  printf 'label: dos\nstart=256, size=8192, type=83\n' | sfdisk -q "$k4" 2>/dev/null
  loop_read_partitions "$k4" || fail "$k4: its partitions could not be read"
  lengthq="Dump does not a comprise a whole
number of Source/Destination Sectors.

Destination Disk corruption may result.

Abandon Disk Dump? [Y/n] "
  status=0
  "$python" "$here/on_terminal.py" tty.log y -- "$program" --dump Drive0:1 Drive1:1 odd.img "$k4" || status=$?
  expect_status 1 tty.log
  has_block "$lengthq" tty.log || fail "the length question was not asked: $(cat tty.log)"
  has_text "Dump 1 of 1: Drive0 Partition 1 -> Drive1 Partition 1: not queued: Dump does not a comprise a whole number of Source/Destination Sectors." tty.log
  has_line "pelmo: no dump was queued; nothing was written" tty.log
  status=0
  "$python" "$here/on_terminal.py" tty.log n y -- "$program" --dump Drive0:1 Drive1:1 odd.img "$k4" || status=$?
  expect_status 0 tty.log
  has_text "Dump 1 of 1: Drive0 Partition 1 -> Drive1 Partition 1: completed" tty.log
  status=0
  "$program" --yes --dump Drive0:1 Drive1:1 odd.img "$k4" </dev/null >out.log 2>err.log || status=$?
  expect_status 1
  has_text "Abandon Disk Dump? [Y/n] y (--yes)"

  # The same dump answered No with random bytes on both sides: the copy
  # ends 512 bytes into a 4096-byte sector, whose other 3584 bytes keep
  # what they held.
  case="partial last sector"
  dd if=/dev/urandom of=odd.img bs=512 seek=2048 count=40961 conv=notrunc status=none
  dd if=/dev/urandom of="$k4" bs=4096 seek=256 count=8192 oflag=direct conv=notrunc status=none
  sync
  cp big4k.img before4k.img
  status=0
  "$python" "$here/on_terminal.py" tty.log n y -- "$program" --dump Drive0:1 Drive1:1 odd.img "$k4" || status=$?
  expect_status 0 tty.log
  has_text "Dump 1 of 1: Drive0 Partition 1 -> Drive1 Partition 1: completed" tty.log
  copied_exactly odd.img $((2048 * 512)) big4k.img $((256 * 4096)) $((40961 * 512)) before4k.img

  # Two queued dumps, the second onto a mounted partition: the first
  # completes, the second is refused before it writes, status 1.
  case="mounted destination"
  detach "$dstdev"
  fresh
  dstdev="$(attach dst.img)"
  mkfs.ext4 -q -F "${dstdev}p1"
  mkdir -p mnt
  mount "${dstdev}p1" mnt
  mounts+=("$work/mnt")
  # Frozen, the file system writes nothing of its own (the superblock at a
  # journal commit, inode tables initialised in the background) while it
  # stays mounted read-write: any change to its bytes is the program's.
  fsfreeze -f mnt
  cp --sparse=always dst.img before.img
  status=0
  "$program" --yes --dump Drive0:1 Drive1:3 --dump Drive0:2 Drive1:1 "$srcdev" "$dstdev" \
    </dev/null >out.log 2>err.log || status=$?
  expect_status 1
  has_text "Dump 1 of 2: Drive0 Partition 1 -> Drive1 Partition 3: completed, 20.0 MiB in "
  cmp -s -i "$start:$((start + 2 * part))" -n "$part" src.img dst.img || fail "the first dump was not copied"
  has_text "Dump 2 of 2: Drive0 Partition 2 -> Drive1 Partition 1: refused, nothing written: Unable to write to Destination Disk. (refusing to write Drive1 "
  has_block "Unable to write to Destination Disk.

Abandoning Disk Dump.
pelmo: refusing to write Drive1 ($dstdev); nothing was written: ${dstdev#/dev/}p1 is mounted at $work/mnt (read-write)
" err.log || fail "no reason beneath the box names the mount: $(cat err.log)"
  has_line "2 dumps: 1 completed, 1 refused, 0 abandoned; exit status 1"
  cmp -s -n $((start + part)) before.img dst.img || fail "the mounted partition was written"
  fsfreeze -u mnt
  umount mnt
  mounts=()

  # A loop device set up over the partition being written mid-dump, as
  # `mount -o loop,offset=` does: the dump ends before its next write. The
  # refusal and the result name the same byte; the destination holds the
  # copy up to it and its own bytes from there on.
  case="loop device set up mid-dump"
  cp --sparse=always bigblank.img bigdst.img
  "$program" --yes --dump Drive0:1 Drive1:1 big.img bigdst.img </dev/null >out.log 2>err.log &
  pid=$!
  for _ in $(seq 4000); do
    cmp -s -i "$start" -n 4096 big.img bigdst.img && break
    sleep 0.002
  done
  kill -STOP "$pid"
  midloop="$(losetup -f --show -o "$start" --sizelimit "$bigtotal" bigdst.img)"
  loops+=("$midloop")
  kill -CONT "$pid"
  status=0
  wait "$pid" || status=$?
  expect_status 1
  refusal="$(grep "^pelmo: refusing to write Drive1 (bigdst.img) at byte .*: ${midloop#/dev/}.* was set up over the bytes being written$" err.log || true)"
  result="$(grep "^Dump 1 of 1: Drive0 Partition 1 -> Drive1 Partition 1: abandoned at byte [0-9]* of $bigtotal of the partition " err.log || true)"
  at="$(at_byte "$refusal")"
  if [ -z "$at" ]; then
    fail "no refusal naming a byte of the partition and of the drive: $(cat err.log)"
  else
    [ "$at" -gt 0 ] && [ "$at" -lt "$bigtotal" ] || fail "refused at byte $at of $bigtotal"
    [ "$(at_byte "$result")" = "$at" ] || fail "the result line does not say byte $at: $result"
    holds_up_to "$at" big.img "$start" bigdst.img bigblank.img
  fi
  has_line "1 dump: 0 completed, 0 refused, 1 abandoned; exit status 1"
  losetup -d "$midloop"

  # A run without root over image files, the destination's with a loop
  # device of the user's own over it (as udisks sets one up for a user):
  # the copy's node can be read, the other devices cannot, and one note
  # says the look for partitions that share the copy's identity was not
  # made there. The source's loop device, which shares it, is one of them.
  case="no root: the look for shared identities"
  user="$work/user"
  mkdir -m 777 "$user"
  chmod 711 "$work"
  cp "$program" "$user/pelmo"  # the build tree need not be readable by nobody
  cp --sparse=always src.img "$user/src.img"
  cp --sparse=always blank.img "$user/dst.img"
  mkfs.ext4 -q -F -E offset=$start "$user/dst.img" 20M
  chmod 644 "$user/src.img"
  chmod 666 "$user/dst.img"
  userloop="$(attach "$user/dst.img")"
  # The nodes outlive the device: their owner is given back before it goes.
  owner="$(stat -c %u "$userloop")"
  chown nobody "$userloop" "$userloop"p*
  status=0
  (cd "$user" && setpriv --reuid=nobody --regid=nogroup --clear-groups \
    ./pelmo --yes --dump Drive0:1 Drive1:1 src.img dst.img </dev/null >"$work/out.log" 2>"$work/err.log") ||
    status=$?
  expect_status 0
  cmp -s -i "$start:$start" -n "$part" "$user/src.img" "$user/dst.img" || fail "the copy differs from the source"
  notes="$(grep -c "^pelmo: Drive1 Partition 1 (dst.img): other partitions with the same file system UUID or label were not looked for" err.log || true)"
  [ "$notes" = 1 ] || fail "$notes notes that the look was not made: $(cat err.log)"
  has_text "which cannot be read (Permission denied): "
  chown "$owner" "$userloop" "$userloop"p*
  losetup -d "$userloop"
  userloop=""
  chmod 700 "$work"

  # --verify on a real block device whose backing file (served through
  # FUSE) reads one byte back inverted: the dump completes, the
  # verification fails at that byte, status 1.
  case="verify catches a changing disk"
  if ! "$python" -c 'import fusepy' 2>/dev/null || [ ! -e /dev/fuse ]; then
    # The test set-up installs both; only a machine without it skips.
    if [ "${CI:-}" = true ]; then
      fail "python3-fusepy or /dev/fuse missing (CI=true: this machine is expected to have them)"
    else
      echo "SKIP [$case]: python3-fusepy or /dev/fuse missing"
    fi
  else
    cp --sparse=always blank.img backing.img
    mkdir -p fz
    changed=777777
    "$python" "$here/../support/changing_disk.py" backing.img fz $((start + changed)) &
    fuse_pid=$!
    mounts+=("$work/fz")
    for _ in $(seq 100); do [ -e fz/disk.img ] && break; sleep 0.05; done
    fzdev="$(attach fz/disk.img)"
    status=0
    "$program" --yes --verify --dump Drive0:1 Drive1:1 src.img "$fzdev" </dev/null >out.log 2>err.log ||
      status=$?
    expect_status 1
    want="$(od -An -tx1 -j $((start + changed)) -N1 src.img | tr -d ' ')"
    got="$(printf '%02x' $((0x$want ^ 0xff)))"
    has_text "Dump 1 of 1: Drive0 Partition 1 -> Drive1 Partition 1: failed verification: byte $changed of the partition (byte $((start + changed)) of Drive1) reads back 0x$got where the source holds 0x$want"
    has_line "pelmo: verifying the dump of Drive0 partition 1 onto Drive1 partition 1: byte $changed of the partition (byte $((start + changed)) of Drive1) differs: the source holds 0x$want, the destination reads back 0x$got"
    # What was written is the source's: only the read back differs.
    cmp -s -i "$start:$start" -n "$part" src.img backing.img || fail "the written bytes are not the source's"
    detach "$fzdev"
    fusermount -u fz
    mounts=()
    wait "$fuse_pid" || true
    fuse_pid=""

    # A slow disk (about 8 s for the dump: 160 write requests of 128 KiB,
    # each 50 ms late) with standard error on a file: the progress comes as
    # plain lines, one at the start and then one every few seconds, never
    # rewritten in place.
    case="progress on a file"
    cp --sparse=always blank.img backing.img
    "$python" "$here/../support/changing_disk.py" backing.img fz -1 0.05 &
    fuse_pid=$!
    mounts+=("$work/fz")
    for _ in $(seq 100); do [ -e fz/disk.img ] && break; sleep 0.05; done
    fzdev="$(attach fz/disk.img)"
    status=0
    "$program" --yes --dump Drive0:1 Drive1:1 src.img "$fzdev" </dev/null >out.log 2>err.log || status=$?
    expect_status 0
    lines="$(grep -c '^Dump 1 of 1: Drive0 Partition 1 -> Drive1 Partition 1  .*% ' err.log || true)"
    [ "$lines" -ge 2 ] && [ "$lines" -le 4 ] || fail "$lines progress lines over the dump: $(cat err.log)"
    grep -q $'\r' err.log && fail "a line was rewritten in place on a file"
    grep -qE '^Dump 1 of 1: .*  [0-9]+%  [0-9.]+ MiB of 20.0 MiB  [0-9.]+ (KiB|MiB)/s  [0-9]+:[0-9]{2} left$' err.log ||
      fail "no progress line with the bytes, the rate and the time left: $(cat err.log)"
    detach "$fzdev"
    fusermount -u fz
    mounts=()
    wait "$fuse_pid" || true
    fuse_pid=""

    # A disk whose writes fail from 8 MiB into the partition on (a
    # boundary of pieces of any size up to 8 MiB): the dump is abandoned
    # where its bytes stop being in order, the first failing byte is named,
    # status 1, and what came before is the source's.
    case="write fails mid-dump"
    cp --sparse=always blank.img backing.img
    failat=$((start + 8 * 1048576))
    "$python" "$here/../support/changing_disk.py" backing.img fz -1 0 "" "$failat" &
    fuse_pid=$!
    mounts+=("$work/fz")
    for _ in $(seq 100); do [ -e fz/disk.img ] && break; sleep 0.05; done
    fzdev="$(attach fz/disk.img)"
    status=0
    "$program" --yes --dump Drive0:1 Drive1:1 src.img "$fzdev" </dev/null >out.log 2>err.log || status=$?
    expect_status 1
    has_text "Dump 1 of 1: Drive0 Partition 1 -> Drive1 Partition 1: abandoned at byte $((failat - start)) of $part of the partition (byte $failat of Drive1): Unable to complete asynchronous write operation."
    first="$(grep -oE '^pelmo: writing Drive1 \([^)]*\) at byte [0-9]+ of the partition' err.log | grep -oE '[0-9]+ of the partition$' | grep -oE '^[0-9]+' | sort -n | head -1)"
    [ "$first" = "$((failat - start))" ] || fail "the first failed write named is at byte '$first' of the partition, not $((failat - start)): $(cat err.log)"
    cmp -s -i "$start:$start" -n $((failat - start)) src.img backing.img || fail "the bytes before the failure are not the source's"
    detach "$fzdev"
    fusermount -u fz
    mounts=()
    wait "$fuse_pid" || true
    fuse_pid=""
  fi

  # A loop device set up over the destination's bytes while the dump runs
  # (held once its first bytes land, so that the dump is in flight on any
  # machine): the dump is refused before its next write, status 1, and
  # nothing reaches the destination after the refusal.
  case="loop device over the destination mid-dump"
  cp --sparse=always bigblank.img bigdst.img
  "$program" --yes --dump Drive0:1 Drive1:1 big.img bigdst.img </dev/null >out.log 2>err.log &
  pid=$!
  for _ in $(seq 4000); do
    cmp -s -i "$start" -n 4096 big.img bigdst.img && break
    sleep 0.002
  done
  kill -STOP "$pid"
  over="$(losetup -f --show -o "$start" bigdst.img)"
  # The writes already in flight land while the program is held: the
  # destination is taken as it is once it stops changing.
  cp --sparse=always bigdst.img bigheld.img
  for _ in $(seq 100); do
    sleep 0.2
    cmp -s bigheld.img bigdst.img && break
    cp --sparse=always bigdst.img bigheld.img
  done
  kill -CONT "$pid"
  status=0
  wait "$pid" || status=$?
  expect_status 1
  has_text "Unable to write to Destination Disk."
  # The device, or a partition the kernel found on it, in the random bytes.
  tr -d '\r' <err.log | grep -qE "^pelmo: refusing to write Drive1 \(bigdst.img\) at byte [0-9]+ of the partition \(byte [0-9]+ of Drive1\): ${over#/dev/}(p[0-9]+)? \(${over#/dev/} over $work/bigdst.img\) was set up over the bytes being written$" ||
    fail "no reason naming ${over#/dev/}: $(cat err.log)"
  at="$(sed -n 's/^Dump 1 of 1: .* abandoned at byte \([0-9]*\) of .*/\1/p' err.log)"
  if [ -z "$at" ]; then
    fail "no line saying where the dump was abandoned: $(cat err.log)"
  else
    cmp -s -i "$start" -n "$at" big.img bigdst.img || fail "the first $at bytes are not the source's"
  fi
  cmp -s bigheld.img bigdst.img || fail "bytes were written after the loop device was set up: $(cmp bigheld.img bigdst.img 2>&1)"
  partx -d "$over" 2>/dev/null || true
  losetup -d "$over"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all dump command cases passed"
