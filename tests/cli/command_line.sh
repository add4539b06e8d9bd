#!/usr/bin/env bash
# The command line as a table: for each case the arguments and environment,
# the exit status, what standard output holds, and every line of standard
# error. Run on two disk-image files in a scratch folder, which is also the
# working directory, so that relative paths are the user's.
set -euo pipefail
program="$(realpath "$1")"
work="$(mktemp -d)"
loop=""
cleanup() {
  if [ -n "$loop" ]; then losetup -d "$loop" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
export LC_ALL=C

truncate -s 64M d0.img
printf 'label: dos\nstart=2048, size=40960, type=7\nsize=40960, type=83\n' |
  sfdisk --no-reread --no-tell-kernel -q d0.img
truncate -s 32M d1.img
printf 'label: dos\nstart=2048, size=32768, type=b\n' | sfdisk --no-reread --no-tell-kernel -q d1.img
# Disks with nothing to list: a file system without a partition table, and
# nothing at all.
truncate -s 8M fs.img
mkfs.ext4 -q -F -L data fs.img
truncate -s 4M empty.img
# An image whose name looks like an option.
cp d1.img ./--image.img
mkdir folder
version="$("$program" --version | sed -n 's/^pelmo //p')"

# A display number that nothing serves.
for n in $(seq 900 999); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { silent=":$n"; break; }
done

usage="pelmo: unknown option '%s'; see 'pelmo --help'"
nodisplay="pelmo: no display: neither DISPLAY nor WAYLAND_DISPLAY is set; start Pelmo from a desktop session, or use --list or --dump"
missing="pelmo: missing.img: No such file or directory; left out"
notdisk="pelmo: %s: not a disk or disk-image file (%s); left out"

list_two="Drive   Path    Model            Size
Drive0  d0.img  disk-image file  64.0 MiB (67108864 bytes)
Drive1  d1.img  disk-image file  32.0 MiB (33554432 bytes)

Source  Partition  Type        Size
Drive0  1          NTFS        20 MB
Drive0  2          Linux Ext2  20 MB
Drive1  1          FAT         16 MB"

list_gaps="Drive   Path         Model            Size
Drive0  d0.img       disk-image file  64.0 MiB (67108864 bytes)
Drive1  missing.img  -                -
Drive2  folder       -                -
Drive3  /dev/null    -                -
Drive4  d1.img       disk-image file  32.0 MiB (33554432 bytes)

Source  Partition  Type        Size
Drive0  1          NTFS        20 MB
Drive0  2          Linux Ext2  20 MB
Drive4  1          FAT         16 MB"

list_dashed="Drive   Path         Model            Size
Drive0  --image.img  disk-image file  32.0 MiB (33554432 bytes)

Source  Partition  Type  Size
Drive0  1          FAT   16 MB"

list_bare="Drive   Path       Model            Size
Drive0  d1.img     disk-image file  32.0 MiB (33554432 bytes)
Drive1  fs.img     disk-image file  8.0 MiB (8388608 bytes)
Drive2  empty.img  disk-image file  4.0 MiB (4194304 bytes)

Source  Partition  Type  Size
Drive0  1          FAT   16 MB"

twenty_one=()
for _ in $(seq 21); do twenty_one+=(d1.img); done

failures=0
# row NAME STATUS STDOUT STDERR [env NAME=VALUE... --] ARG...
#   STDOUT is the whole output, or ~PATTERN for an extended regular
#   expression that must match some line of it; STDERR is every line.
row() {
  local name="$1" status="$2" out="$3" err="$4"
  shift 4
  local env=()
  if [ "${1:-}" = env ]; then
    shift
    while [ "$1" != -- ]; do env+=("$1"); shift; done
    shift
  fi
  local got=0
  env "${env[@]}" "$program" "$@" >"$work/out" 2>"$work/err" </dev/null || got=$?
  local problems=()
  [ "$got" = "$status" ] || problems+=("status $got, not $status")
  if [ "${out:0:1}" = "~" ]; then
    grep -qE -- "${out:1}" "$work/out" || problems+=("no line of standard output matches '${out:1}'")
  elif [ "$(cat "$work/out")" != "$out" ]; then
    problems+=("standard output differs")
  fi
  [ "$(cat "$work/err")" = "$err" ] || problems+=("standard error differs")
  if [ "${#problems[@]}" -gt 0 ]; then
    failures=$((failures + 1))
    {
      echo "FAIL: $name: ${problems[*]}"
      echo "  expected stderr: ${err//$'\n'/$'\n'                   }"
      sed 's/^/  stdout | /' "$work/out"
      sed 's/^/  stderr | /' "$work/err"
    } >&2
  fi
}

# Help and version need nothing and open nothing.
row "--help" 0 "~^Usage: pelmo \[OPTION\]\.\.\. \[DISK-OR-IMAGE\]\.\.\.$" "" env -u DISPLAY -- --help
row "-h" 0 "~^  -h, --help " "" -h
row "--help lists --list" 0 "~^  -l, --list " "" --help
row "--help lists --version" 0 "~^  -V, --version " "" --help
row "--help before an unknown option" 0 "~^Usage: " "" --help --bogus
row "--version" 0 "pelmo $version" "" env -u DISPLAY -- --version
row "-V" 0 "pelmo $version" "" -V

# An unknown option: one line naming it, status 2, never a path.
row "unknown long option" 2 "" "$(printf "$usage" --bogus)" --bogus d0.img
row "unknown short option" 2 "" "$(printf "$usage" -x)" -x
row "an option with a value it does not take" 2 "" "$(printf "$usage" --list=d0.img)" --list=d0.img
row "short options are not bundled" 2 "" "$(printf "$usage" -lV)" -lV
row "an unknown option before --help" 2 "" "$(printf "$usage" --bogus)" --bogus --help
row "an option named like an image file" 2 "" "$(printf "$usage" --image.img)" --list --image.img
row "-- makes it a path" 0 "$list_dashed" "" --list -- --image.img

# --list: the drive table and the partitions as the source list shows them.
row "--list of two images" 0 "$list_two" "" env -u DISPLAY -u WAYLAND_DISPLAY -- --list d0.img d1.img
row "-l with a display that does not answer" 0 "$list_two" "" env DISPLAY="$silent" -- -l d0.img d1.img
row "paths after options and before them" 0 "$list_two" "" d0.img --list d1.img
row "unusable paths keep their numbers, and fail" 1 "$list_gaps" \
  "$missing
$(printf "$notdisk" folder "a directory")
$(printf "$notdisk" /dev/null "a character device")" --list d0.img missing.img folder /dev/null d1.img
row "a lone dash is a path" 1 "~^Drive0  -  " "pelmo: -: No such file or directory; left out" --list -
row "disks without a partition table are named, and fail" 1 "$list_bare" \
  "pelmo: Drive1 (fs.img): no partition table; libblkid finds an ext4 file system (label \"data\") on the whole disk; nothing to list
pelmo: Drive2 (empty.img): no partition table, and nothing on it that libblkid recognises; nothing to list" \
  --list d1.img fs.img empty.img
row "at most 20 drives; the others fail" 1 "~^Drive19  d1.img  " "pelmo: 21 paths given; using the first 20; left out: d1.img" --list "${twenty_one[@]}"
if [ "$(id -u)" = 0 ] && loop="$(losetup -fP --show d0.img 2>/dev/null)"; then
  partx -a "$loop" 2>/dev/null || true
  for _ in $(seq 50); do [ -b "${loop}p1" ] && break; sleep 0.1; done
  row "a partition is not a disk" 1 "~^Drive0  ${loop}p1  " \
    "pelmo: ${loop}p1: a partition, not a whole disk (give the disk it belongs to); left out" \
    --list "${loop}p1"
  row "a loop device names its backing file" 0 "~^Drive0  $loop  loop device over $work/d0.img  64.0 MiB \(67108864 bytes\)$" \
    "" --list "$loop"
else
  echo "skipped the loop-device rows: they need root and a free loop device"
fi

# No display: one line, status 1; the toolkit adds nothing.
row "no display named" 1 "" "$nodisplay" env -u DISPLAY -u WAYLAND_DISPLAY -- d0.img d1.img
row "a display that does not answer" 1 "" "pelmo: no display: cannot open the display $silent" \
  env -u WAYLAND_DISPLAY DISPLAY="$silent" -- d0.img
row "an unusable path, then no display" 1 "" "$missing
$nodisplay" env -u DISPLAY -u WAYLAND_DISPLAY -- missing.img d0.img

[ "$failures" = 0 ] || { echo "$failures case(s) failed" >&2; exit 1; }
echo "command line ok"
