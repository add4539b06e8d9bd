#!/usr/bin/env bash
# Builds the partition-table fuzzer with clang and runs it for the given
# number of seconds (default 60) from seeds made with sfdisk: an MBR with an
# extended chain, one with a Linux extended (0x85) chain, a GPT, a GPT of
# types without an MBR counterpart, a GPT with more entries than the layout
# buffer holds, an extended chain that links back to itself, an empty disk
# and, as root, a GPT and an MBR for 4096-byte sectors. A finding fails the
# run.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-60}"
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DPELMO_FUZZ=ON -DPELMO_BUILD_TESTS=OFF \
  -DPELMO_BUILD_BENCH=OFF -DPELMO_WERROR=OFF >/dev/null
cmake --build "$build" --target layout_fuzzer -j"$(nproc)" >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
seed() {  # name, sfdisk script
  truncate -s 4M "$work/$1.img"
  printf '%b' "$2" | sfdisk --no-reread --no-tell-kernel -q "$work/$1.img" >/dev/null
  # The tables live in the first sectors (and, for GPT, the last ones, which
  # the fuzzer's disk reads as zeros: a damaged backup it must cope with).
  head -c 65536 "$work/$1.img" >"$work/corpus/$1"
}
seed mbr 'label: dos\nstart=2048, size=1024, type=7\nstart=4096, size=2048, type=5\nstart=4200, size=256, type=83\nstart=4600, size=256, type=6\n'
seed gpt 'label: gpt\nstart=2048, size=1024, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\nstart=4096, size=1024, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n'
seed gpt-types 'label: gpt\nstart=2048, size=256, type=CA7D7CCB-63ED-4C53-861C-1742536059CC\nstart=2304, size=256, type=21686148-6449-6E6F-744E-656564454649\nstart=2560, size=256, type=5B1D3B2F-8E6A-4C21-9F0D-7A3E2C9B14D6\n'
seed mbr-85 'label: dos\nstart=2048, size=1024, type=83\nstart=4096, size=2048, type=85\nstart=4200, size=256, type=83\n'
many='label: gpt\n'
for i in $(seq 0 69); do many+="start=$((2048 + 16 * i)), size=16, type=L\n"; done
seed gpt-many "$many"
# An extended partition at sector 64 whose first EBR holds a logical
# partition and a link back to itself.
seed mbr-loop 'label: dos\nstart=64, size=4096, type=5\n'
entry() {  # offset, type, start, size (sectors)
  printf "$(printf '\\x%02x' "$2")" | dd of="$work/corpus/mbr-loop" bs=1 seek=$(($1 + 4)) conv=notrunc status=none
  for field in "$3:8" "$4:12"; do
    v=${field%%:*}
    printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((v & 255)) $((v >> 8 & 255)) $((v >> 16 & 255)) $((v >> 24 & 255)))" |
      dd of="$work/corpus/mbr-loop" bs=1 seek=$(($1 + ${field##*:})) conv=notrunc status=none
  done
}
ebr=$((64 * 512))
entry $((ebr + 446)) 131 64 1000
entry $((ebr + 462)) 5 0 4096
printf '\x55\xaa' | dd of="$work/corpus/mbr-loop" bs=1 seek=$((ebr + 510)) conv=notrunc status=none
head -c 4096 /dev/zero >"$work/corpus/empty"
# Tables for 4096-byte sectors, written through a loop device with such
# sectors (root only), their structures inside the first 64 KiB.
seed4k() {  # name, sfdisk script
  truncate -s 4M "$work/$1.img"
  local loop written=0
  loop="$(losetup -f --show --sector-size 4096 "$work/$1.img")"
  printf '%b' "$2" | sfdisk --no-reread --no-tell-kernel -q "$loop" >/dev/null || written=$?
  losetup -d "$loop"
  [ "$written" = 0 ]
  head -c 65536 "$work/$1.img" >"$work/corpus/$1"
}
if [ "$(id -u)" = 0 ]; then
  seed4k gpt4k 'label: gpt\nfirst-lba: 8\nstart=8, size=64, type=L\nstart=72, size=64, type=S\n'
  seed4k mbr4k 'label: dos\nstart=2, size=2, type=83\nstart=4, size=12, type=5\nstart=5, size=2, type=83\nstart=8, size=2, type=7\n'
fi

"$build/layout_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$work/corpus"
