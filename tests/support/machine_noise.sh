#!/bin/bash
# Makes a machine as busy and as noisy as one where other work runs beside
# the suite: loop devices set up and detached every few tens of
# milliseconds over files of its own (each a kernel notice of a block
# device), a file system mounted and unmounted beside them, and a busy
# loop on every CPU. Runs until it is stopped (Ctrl-C, SIGTERM) or for
# SECONDS when given, and then undoes everything it made.
#
#   tests/support/machine_noise.sh [SECONDS]
#
#   NOISE_EVERY_MS  pause between two loop devices (default 40)
#   NOISE_BUSY      busy loops (default: one per CPU)
#
# Needs root for the loop devices and the mount; without it only the CPUs
# are kept busy. Touches no loop device and no file it did not make.
set -u

duration=${1:-0}
every_ms=${NOISE_EVERY_MS:-40}
busy=${NOISE_BUSY:-$(nproc)}
dir=$(mktemp -d /tmp/pelmo-noise-XXXXXX)
pids=()

cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  # Whatever a stopped worker left: loop devices over our files, our mount.
  mountpoint -q "$dir/mnt" 2>/dev/null && umount -l "$dir/mnt"
  for file in "$dir"/*.img; do
    [ -e "$file" ] || continue
    losetup -j "$file" -O NAME -n 2>/dev/null | while read -r dev; do
      losetup -d "$dev" 2>/dev/null
    done
  done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

pause() { sleep "$(printf '0.%03d' "$every_ms")"; }

# Loop devices, one after another, each over a file of its own.
loops() {
  local i=0 dev
  while :; do
    i=$(((i + 1) % 4))
    dev=$(losetup -f --show "$dir/loop$i.img" 2>/dev/null) || { pause; continue; }
    pause
    losetup -d "$dev" 2>/dev/null
    pause
  done
}

# A file system mounted and unmounted.
mounts() {
  while :; do
    mount -o loop "$dir/fs.img" "$dir/mnt" 2>/dev/null && {
      echo x >"$dir/mnt/f"
      sleep 0.1
      umount "$dir/mnt" 2>/dev/null || umount -l "$dir/mnt"
    }
    sleep 0.1
  done
}

spin() { while :; do :; done; }

if [ "$(id -u)" -eq 0 ]; then
  for i in 0 1 2 3; do truncate -s 8M "$dir/loop$i.img"; done
  truncate -s 16M "$dir/fs.img"
  mkfs.ext4 -q -F "$dir/fs.img" >/dev/null 2>&1
  mkdir "$dir/mnt"
  loops &
  pids+=($!)
  mounts &
  pids+=($!)
else
  echo "machine_noise: not root: only the CPUs are kept busy" >&2
fi
for ((i = 0; i < busy; ++i)); do
  spin &
  pids+=($!)
done
echo "machine_noise: running (pid $$, files in $dir)" >&2

if [ "$duration" -gt 0 ]; then
  sleep "$duration"
else
  while :; do sleep 1; done
fi
