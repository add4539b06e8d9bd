#!/usr/bin/env bash
# Installs what is missing on a Debian 12 machine, builds Pelmo, and then
#   run [PATH...]  starts the program (on the given disks or disk images)
#   test           runs every test
#   bench          runs the benchmark
set -euo pipefail

cd "$(dirname "$0")/.."
mode="${1:-run}"
shift || true

packages=(build-essential cmake pkg-config libwxgtk3.2-dev libblkid-dev liburing-dev libsystemd-dev
          libgtest-dev libbenchmark-dev xvfb xauth imagemagick fdisk util-linux
          e2fsprogs desktop-file-utils libxml2-utils man-db strace clang
          libclang-rt-14-dev valgrind xdotool file appstream mandoc)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  as_root apt-get update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

build_dir="${PELMO_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${PELMO_CMAKE_ARGS:-}
cmake --build "$build_dir" -j"$(nproc)"

case "$mode" in
  run)
    exec "$build_dir/app/pelmo" "$@"
    ;;
  test)
    cd "$build_dir"
    ctest --output-on-failure -j"$(nproc)" "$@"
    ;;
  bench)
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "$build_dir/bench/pelmo_bench" "$@"
    ;;
  *)
    echo "usage: $0 run [PATH...] | test | bench" >&2
    exit 2
    ;;
esac
