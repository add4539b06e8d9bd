#!/usr/bin/env bash
# pelmo --dump, the real program with no display, when its destination
# changes under it mid-dump: the dump is held (SIGSTOP) as soon as its first
# bytes land, the change is made, and the dump goes on. Each case ends with
# status 1, the line that says what changed, no "completed", and no byte
# changed outside the partition that was asked for (beyond what the change
# itself wrote):
#
#   table        sfdisk --no-reread shrinks the image's partition 1 and makes
#                a partition 2 at its old bytes: found when the dump completes
#   replaced     another image moved to the destination's path (mv)
#   deleted      the destination image removed (rm)
#   loop notice  (root) the table rewritten on a loop device and the kernel
#                told (partx -u): the dump ends before its next write
#   loop beneath (root) the table rewritten in the image beneath a loop
#                device: found when the dump completes, though the loop
#                device's page cache still holds the old table
set -euo pipefail
program="$(realpath "$1")"
source "$(dirname "$0")/../support/skips.sh"
work="$(mktemp -d)"
loops=()
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  # Only those still over a file of this test: a number detached here may
  # be another's by now. Without a scan of its partitions a loop device
  # keeps them after it is detached: they go first.
  for l in "${loops[@]}"; do
    case "$(losetup -n -O BACK-FILE "$l" 2>/dev/null)" in
      "$work"/*)
        partx -d "$l" 2>/dev/null || true
        losetup -d "$l" 2>/dev/null || true
        ;;
    esac
  done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
export LC_ALL=C
unset DISPLAY WAYLAND_DISPLAY

failures=0
fail() {
  echo "FAIL [$case]: $*"
  failures=$((failures + 1))
}

# 256 MiB images with one partition from sector 2048 on, the source's of
# random bytes, so that the dump is still in flight when its first bytes
# are seen on the destination.
start=$((2048 * 512))
truncate -s 256M src.img blank.img
for f in src.img blank.img; do
  printf 'label: dos\nlabel-id: 0x5e1f0000\nstart=2048, type=83\n' | sfdisk --no-reread --no-tell-kernel -q "$f"
done
dd if=/dev/urandom of=src.img bs=1M seek=1 count=255 conv=notrunc status=none
total=$((256 * 1048576 - start))
# The new table: partition 1 cut to 100000 sectors, partition 2 after it.
newtable='label: dos
label-id: 0x5e1f0000
start=2048, size=100000, type=83
start=102048, type=83'
# blank.img under the new table: what a destination holds outside the
# partition's bytes once the change is made.
cp --sparse=always blank.img retabled.img
sfdisk --no-reread --no-tell-kernel -q retabled.img <<<"$newtable"
shrank="partition 1 shrank: it was bytes $start to $((start + total - 1)), now bytes $start to $((start + 100000 * 512 - 1)); partition 2 (bytes $((102048 * 512)) to $((start + total - 1))) now lies over what was partition 1 (bytes $start to $((start + total - 1)))"

# hold DESTINATION CHANGE: dumps partition 1 of src.img onto partition 1 of
# DESTINATION, stops the program as its first bytes land, runs CHANGE, lets
# it go on and waits for it; its status in $status. held_at: the bytes of
# the partition copied when it was stopped.
held_at=0
hold() {
  local dst="$1" change="$2"
  env --default-signal=INT,TERM "$program" --yes --dump Drive0:1 Drive1:1 src.img "$dst" \
    </dev/null >out.log 2>err.log &
  pid=$!
  for _ in $(seq 4000); do
    cmp -s -i "$start" -n 4096 src.img "$dst" && break
    sleep 0.002
  done
  kill -STOP "$pid"
  # The writes handed to the kernel still land (a dump in large pieces has
  # several in flight): the destination is measured once it stops changing.
  local differ last=""
  for _ in $(seq 50); do
    sleep 0.2
    differ="$({ cmp -i "$start" src.img "$dst" 2>/dev/null || true; } | sed -n 's/.* \(byte\|char\) \([0-9]*\),.*/\2/p')"
    [ "$differ" = "$last" ] && break
    last="$differ"
  done
  held_at=$((${differ:-$((total + 1))} - 1))
  [ "$held_at" -lt "$total" ] || fail "the dump ended before it was held"
  eval "$change"
  kill -CONT "$pid"
  status=0
  wait "$pid" || status=$?
  pid=""
}

# failed LINE: status 1, the reason line, no "completed", stdout empty.
failed() {
  [ "$status" = 1 ] || fail "status $status, expected 1: $(tr '\r' '\n' <err.log | tail -3)"
  tr '\r' '\n' <err.log | grep -qxF -- "$1" || fail "no line '$1' in: $(tr '\r' '\n' <err.log)"
  if tr '\r' '\n' <err.log | grep -q '^Dump [0-9]* of [0-9]*: .*: completed'; then fail "a dump was reported completed"; fi
  [ ! -s out.log ] || fail "standard output is not empty"
}

# outside FILE REFERENCE: FILE is REFERENCE outside the partition's bytes.
outside() {
  cmp -s -n "$start" "$2" "$1" || fail "$1 changed before the partition"
  cmp -s -i $((start + total)) "$2" "$1" || fail "$1 changed after the partition"
}

# ---- Images ---------------------------------------------------------------------------
# Each row: case, the change, the reason the line gives, and the file that
# was written (a second name kept for it where the path loses it) with what
# it must hold outside the partition.
rows=(
  "table|sfdisk --no-reread --no-tell-kernel -q dst.img <<<\"\$newtable\"|the partition table on the medium changed: $shrank|dst.img|retabled.img"
  "replaced|mv other.img dst.img|dst.img now names another file (inode @other), not the file written (inode @dst)|written.img|blank.img"
  "deleted|rm dst.img|dst.img is gone: what was written there was deleted or moved away|written.img|blank.img"
)
for row in "${rows[@]}"; do
  IFS='|' read -r case change why written reference <<<"$row"
  cp --sparse=always blank.img dst.img
  cp --sparse=always blank.img other.img
  ln -f dst.img written.img
  why="${why//@other/$(stat -c %i other.img)}"
  why="${why//@dst/$(stat -c %i dst.img)}"
  hold dst.img "$change"
  failed "pelmo: not counting the copy onto Drive1 (dst.img) as complete: $why"
  outside "$written" "$reference"
  if [ "$case" = replaced ]; then
    cmp -s blank.img dst.img || fail "the file moved to the destination's path was written"
  fi
done

# ---- A loop device: the kernel's notice ends the dump ------------------------------------
case="loop notice"
if [ "$(id -u)" != 0 ]; then
  echo "SKIP [$case]: not root"
else
  # attach: a loop device over a fresh dst.img in $dev, with the kernel's
  # partitions as its table has them. A loop device set up without a scan
  # of its partitions keeps those that an earlier user of its number added:
  # they go first.
  attach() {
    cp --sparse=always blank.img dst.img
    dev="$(losetup -f --show dst.img)"
    loops+=("$dev")
    partx -d "$dev" 2>/dev/null || true
    partx -a "$dev" 2>/dev/null || true
    for _ in $(seq 50); do [ -b "${dev}p1" ] && break; sleep 0.1; done
    [ "$(cat "/sys/class/block/${dev#/dev/}/${dev#/dev/}p1/size" 2>/dev/null)" = $((total / 512)) ] &&
      [ ! -e "${dev}p2" ] || fail "the kernel's partitions of $dev are not its table's"
  }
  attach
  # The table written through the disk's own node, then the kernel told of
  # it partition by partition: partition 1 shrinks and partition 2 appears.
  hold "$dev" "sfdisk --force --no-reread --no-tell-kernel -q $dev <<<\"\$newtable\" 2>/dev/null; partx -u -v $dev >partx.log 2>&1"
  [ -b "${dev}p2" ] && [ "$(cat "/sys/class/block/${dev#/dev/}/${dev#/dev/}p1/size")" = 100000 ] ||
    fail "the kernel was not told of the new table: $(tr "\n" " " <partx.log)"
  line="$(tr '\r' '\n' <err.log | grep "^pelmo: refusing to write Drive1 ($dev) at byte " || true)"
  failed "${line:-pelmo: refusing to write Drive1 ($dev) at byte N: ...}"
  [ "${line#*: the partition table on the medium changed: }" = "$shrank" ] ||
    fail "the line does not say what changed: $line"
  at="$(sed -n 's/.* at byte [0-9]* of the partition (byte \([0-9]*\) of Drive1): .*/\1/p' <<<"$line")"
  # Writes handed to the kernel before the change may still land after it
  # (a stopped program's ring workers stop with it, so some of them only
  # run once it goes on), but no more than the pieces in flight: the
  # refused write comes at most 16 MiB after where the dump was held, the
  # bytes before it are the source's, and nothing was written from it on.
  [ -n "$at" ] && [ "$at" -le $((start + held_at + 16 * 1048576)) ] ||
    fail "the refused write at byte $at comes more than the pieces in flight after byte $((start + held_at)), where the dump was held"
  partx -d "$dev" 2>/dev/null || true
  losetup -d "$dev"
  cmp -s -i "$start" -n $((at - start)) src.img dst.img || fail "the copied bytes are not the source's"
  cmp -s -i "$at" retabled.img dst.img || fail "bytes were written after the notice"

  case="loop beneath"
  attach
  hold "$dev" "sfdisk --no-reread --no-tell-kernel -q dst.img <<<\"\$newtable\""
  failed "pelmo: not counting the copy onto Drive1 ($dev) as complete: the partition table on the medium changed: $shrank"
  partx -d "$dev" 2>/dev/null || true
  losetup -d "$dev"
  outside dst.img retabled.img
fi

if [ "$failures" != 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all destination change cases passed"
