#!/usr/bin/env bash
# pelmo --dump refusing a destination before it writes a byte, the real
# program on image files and (as root) loop devices:
# - a destination that shares bytes with its source on the medium beneath,
#   through any alias: the same image by another path, a hard or symbolic
#   link, a loop device over it, at an offset, over its partition node, over
#   another loop device; a partition named twice is "the same partition";
# - a destination on an image whose sector size is a guess (an MBR that
#   reads in 512- and 4096-byte sectors alike), which may still be read,
#   and which a loop device that states the size makes writable.
# Every refusal is status 2 with its one line and leaves the image as it
# was, hash for hash; a dump that is let through changes only its range.
set -euo pipefail
program="$(realpath "$1")"
work="$(mktemp -d)"
loops=()
whole="" offset="" node="" nested="" stated=""
cleanup() {
  local i
  # The last made first: a loop device over another's partition or over
  # another loop device holds that one.
  for ((i = ${#loops[@]} - 1; i >= 0; i--)); do losetup -d "${loops[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
export LC_ALL=C
unset DISPLAY WAYLAND_DISPLAY

failures=0
case=""
fail() {
  echo "FAIL [$case]: $*"
  failures=$((failures + 1))
}

# run ARG...: the program with stdin from nowhere; its status in $status,
# stderr in err.log. Stdout must be empty.
run() {
  status=0
  "$program" "$@" </dev/null >out.log 2>err.log || status=$?
  [ ! -s out.log ] || fail "standard output is not empty: $(head -c 200 out.log)"
}
expect_status() { [ "$status" = "$1" ] || fail "status $status, expected $1: $(tail -5 err.log)"; }
has_line() { grep -qxF -- "$1" err.log || fail "no line '$1' in: $(cat err.log)"; }
# same_bytes FILE HASH: the file still hashes as it did.
same_bytes() { [ "$(sha256sum <"$1")" = "$2" ] || fail "$1 changed"; }

# restore: nest.img as it was made, written in place so that the loop
# devices stay over it, and their caches dropped, which a loop device over
# another's partition would read stale bytes from.
restore() {
  cp pristine.img nest.img
  local l
  for l in "${loops[@]}" "${loops[@]/%/p1}"; do [ ! -b "$l" ] || blockdev --flushbufs "$l"; done
}

# attach VAR ARG...: a loop device made with losetup's arguments, its node
# in VAR and remembered for the clean-up (here, not in a subshell of a
# command substitution, where the list would not keep it), with its
# partition nodes added when it has any. Each node is waited for until it
# is the partition's own: a node left from an earlier device of the same
# name may still lead to another's partition.
attach() {
  local var="$1" dev name sys want
  shift
  dev="$(losetup -f --show "$@")" || return 1
  loops+=("$dev")
  printf -v "$var" '%s' "$dev"
  partx -a "$dev" 2>/dev/null || true
  name="${dev#/dev/}"
  for sys in /sys/class/block/"$name"/"$name"p*; do
    [ -e "$sys/dev" ] || continue
    want="$(cat "$sys/dev")"
    for _ in $(seq 50); do
      [ "$(stat -c '%Hr:%Lr' "/dev/${sys##*/}" 2>/dev/null)" = "$want" ] && break
      sleep 0.1
    done
  done
}

# nest.img, 16 MiB of random bytes under an MBR: partition 1 at sector
# 2048, 8192 sectors, and partition 2 at 12288, 2048 sectors, both Linux.
# Inside partition 1 lie two more tables that aliases of it read: at its
# first sector (a loop device over the partition node sees it) partition 1
# at sector 64 of 4096 sectors, and at sector 2080 (a loop device at that
# offset sees it) partition 1 at 64 of 8192 sectors, 96 sectors after the
# outer partition 1 starts.
sector=512
truncate -s 8M inner.img
head -c 16M /dev/urandom >nest.img
printf 'label: dos\nstart=2048, size=8192, type=83\nstart=12288, size=2048, type=83\n' |
  sfdisk --no-reread --no-tell-kernel -q nest.img
printf 'label: dos\nstart=64, size=4096, type=83\n' | sfdisk --no-reread --no-tell-kernel -q inner.img
dd if=inner.img of=nest.img bs=512 seek=2048 count=1 conv=notrunc status=none
printf 'label: dos\nstart=64, size=8192, type=83\n' | sfdisk --no-reread --no-tell-kernel -q inner.img
dd if=inner.img of=nest.img bs=512 seek=2080 count=1 conv=notrunc status=none
ln nest.img hard.img
ln -s nest.img soft.img
nest_hash="$(sha256sum <nest.img)"
cp nest.img pristine.img

# ---- Source and destination that share bytes ------------------------------------------
p1="1048576 to 5242879"         # nest.img's partition 1
lap="$((2144 * sector)) to 5242879" # that and the offset loop device's partition 1
same="the source and the destination are the same partition"
shares="not queued as a destination for partition 1 of Drive0: it shares bytes with the source"
# case|drives after nest.img (LOOPn: the loop device of that number made
# below)|source and destination|the line
rows=(
  "the same name twice||Drive0:1 Drive0:1|pelmo: --dump Drive0:1 Drive0:1: $same"
  "another path|./nest.img|Drive0:1 Drive1:1|pelmo: --dump Drive0:1 Drive1:1: $same (bytes $p1 of nest.img lie in both)"
  "a hard link|hard.img|Drive1:1 Drive0:1|pelmo: --dump Drive1:1 Drive0:1: $same (bytes $p1 of hard.img lie in both)"
  "a symbolic link|soft.img|Drive0:1 Drive1:1|pelmo: --dump Drive0:1 Drive1:1: $same (bytes $p1 of nest.img lie in both)"
)
if [ "$(id -u)" = 0 ]; then
  attach whole nest.img
  attach offset -o $((2080 * sector)) nest.img
  attach node "${whole}p1"
  attach nested -o $((2080 * sector)) "$whole"
  rows+=(
    "a loop device over it|$whole|Drive0:1 Drive1:1|pelmo: --dump Drive0:1 Drive1:1: $same (bytes $p1 of nest.img lie in both)"
    "a loop device over it by its partition node|$whole|Drive0:1 ${whole}p1|pelmo: --dump Drive0:1 ${whole}p1: $same (bytes $p1 of nest.img lie in both)"
    "a loop device at an offset|$offset|Drive0:1 Drive1:1|pelmo: partition 1 of Drive1 $shares: bytes $lap of nest.img lie in both"
    "a loop device at an offset, as the source|$offset|Drive1:1 Drive0:1|pelmo: partition 1 of Drive0 not queued as a destination for partition 1 of Drive1: it shares bytes with the source: bytes $lap of $work/nest.img lie in both"
    "a loop device over the partition node|$node|Drive1:1 Drive0:1|pelmo: partition 1 of Drive0 not queued as a destination for partition 1 of Drive1: it shares bytes with the source: bytes $((2112 * sector)) to $(((2112 + 4096) * sector - 1)) of $work/nest.img lie in both"
    "a loop device over a loop device, at an offset|$nested|Drive0:1 Drive1:1|pelmo: partition 1 of Drive1 $shares: bytes $lap of nest.img lie in both"
  )
else
  echo "SKIP loop devices over the image: not root"
fi
for row in "${rows[@]}"; do
  IFS='|' read -r case drives pair line <<<"$row"
  restore
  # shellcheck disable=SC2086
  run --yes --verify --dump $pair nest.img $drives
  expect_status 2
  has_line "$line"
  same_bytes nest.img "$nest_hash"
done

# Partitions apart on the same image: the offset loop device's partition 1
# (sectors 2144 to 10335 of nest.img) receives partition 2 (12288 to
# 14335), and nothing else of the image changes.
if [ "$(id -u)" = 0 ]; then
  case="apart on the same image"
  restore
  cp nest.img before.img
  run --yes --verify --dump Drive0:2 Drive1:1 nest.img "$offset"
  expect_status 0
  at=$((2144 * sector))
  len=$((2048 * sector))
  cmp -s -i $((12288 * sector)):"$at" -n "$len" before.img nest.img || fail "the copy is not partition 2's bytes"
  cmp -s -n "$at" before.img nest.img || fail "bytes before the destination changed"
  cmp -s -i $((at + len)) before.img nest.img || fail "bytes after the destination changed"
fi

# ---- A disk whose sector size is a guess ----------------------------------------------
# guess.img: an MBR as sfdisk writes it through a loop device of 4096-byte
# sectors, partitions 1 and 2 at sectors 256 and 2304 of 2048 sectors each,
# which fits the file read in 512-byte sectors too, over random bytes that
# tell the sizes not apart. plain.img: a 1 MiB Linux partition of random
# bytes.
truncate -s 64M guess.img
dd if=/dev/urandom of=guess.img bs=1M seek=0 count=24 conv=notrunc status=none
printf 'label: dos\nstart=256, size=2048, type=83\nstart=2304, size=2048, type=83\n' |
  sfdisk --no-reread --no-tell-kernel -q guess.img
truncate -s 4M plain.img
printf 'label: dos\nstart=2048, size=2048, type=83\n' | sfdisk --no-reread --no-tell-kernel -q plain.img
dd if=/dev/urandom of=plain.img bs=1M seek=1 count=1 conv=notrunc status=none
guess_hash="$(sha256sum <guess.img)"
mib=1048576

case="a guessed sector size: no destination"
run --yes --dump Drive0:1 Drive1:1 plain.img guess.img
expect_status 2
has_line "pelmo: partition 1 of Drive1 not queued as a destination: whether guess.img counts 512- or 4096-byte sectors cannot be told, so neither can where its partitions lie; to write it, attach it with the size stated (losetup --find --show --partscan --sector-size 4096 guess.img, or 512) and give that loop device instead"
same_bytes guess.img "$guess_hash"

# It is still read, where the 512-byte reading places partition 1: bytes
# 128 KiB to 1152 KiB.
case="a guessed sector size: a source"
cp plain.img before.img
run --yes --verify --dump Drive0:1 Drive1:1 guess.img plain.img
expect_status 0
has_line "pelmo: Drive0: offered as a source only: whether guess.img counts 512- or 4096-byte sectors cannot be told, so neither can where its partitions lie; to write it, attach it with the size stated (losetup --find --show --partscan --sector-size 4096 guess.img, or 512) and give that loop device instead"
cmp -s -i $((256 * sector)):$mib -n $mib guess.img plain.img || fail "the copy is not the bytes the 512-byte reading places"
cmp -s -n $mib before.img plain.img || fail "bytes before the destination changed"
cmp -s -i $((2 * mib)) before.img plain.img || fail "bytes after the destination changed"
same_bytes guess.img "$guess_hash"

if [ "$(id -u)" = 0 ]; then
  # The size stated by a loop device: its partition 1 is bytes 1 MiB to
  # 9 MiB of the image, and the copy lands at 1 MiB and nowhere else.
  case="a guessed sector size, stated by a loop device"
  attach stated --sector-size 4096 guess.img
  cp guess.img before.img
  run --yes --verify --dump Drive0:1 Drive1:1 plain.img "$stated"
  expect_status 0
  cmp -s -i $mib:$mib -n $mib plain.img guess.img || fail "the copy did not land at 1 MiB"
  cmp -s -n $mib before.img guess.img || fail "bytes before 1 MiB changed"
  cmp -s -i $((2 * mib)) before.img guess.img || fail "bytes after the copy changed"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all refused destinations checks passed"
