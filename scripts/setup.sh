#!/usr/bin/env bash
# Installs what is missing on a Debian 12 machine, builds Pelmo, and then
#   run [PATH...]  starts the program (on the given disks or disk images);
#                  installs and builds only what running needs
#   test           runs every test, with the tools the tests need
#   bench          runs the benchmark
# Relative paths are taken from the folder the command was given in. Run as
# root in a checkout that belongs to someone else, it builds as the owner of
# the checkout, so that no file in it belongs to root, and starts the program
# on that user's display without writing into their home or session folders.
set -euo pipefail

here="$PWD"
cd "$(dirname "$0")/.."
mode="${1:-run}"
shift || true

# What building and running needs; what only the tests and the benchmark need.
run_packages=(build-essential cmake pkg-config libwxgtk3.2-dev libblkid-dev liburing-dev
              libsystemd-dev x11-xserver-utils)
test_packages=(libgtest-dev libbenchmark-dev xvfb xauth imagemagick fdisk util-linux
               e2fsprogs dosfstools ntfs-3g desktop-file-utils libxml2-utils man-db mandoc appstream file strace
               clang libclang-rt-14-dev valgrind xdotool x11-utils pkexec dbus-daemon systemd
               python3 librsvg2-bin at-spi2-core gir1.2-atspi-2.0 python3-gi lintian python3-fusepy fuse3)

case "$mode" in
  run)
    packages=("${run_packages[@]}")
    cmake_args=(-DPELMO_BUILD_TESTS=OFF -DPELMO_BUILD_BENCH=OFF)
    ;;
  test | bench)
    packages=("${run_packages[@]}" "${test_packages[@]}")
    cmake_args=(-DPELMO_BUILD_TESTS=ON -DPELMO_BUILD_BENCH=ON)
    ;;
  *)
    echo "usage: $0 run [PATH...] | test | bench" >&2
    exit 2
    ;;
esac

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  as_root apt-get update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Root builds as the checkout's owner.
owner_uid="$(stat -c %u .)"
owner_gid="$(stat -c %g .)"
as_owner() {
  if [ "$(id -u)" -eq 0 ] && [ "$owner_uid" -ne 0 ]; then
    local home groups=--clear-groups
    home="$(getent passwd "$owner_uid" | cut -d: -f6)" && groups=--init-groups
    setpriv --reuid="$owner_uid" --regid="$owner_gid" "$groups" env HOME="${home:-/tmp}" "$@"
  else
    "$@"
  fi
}

build_dir="${PELMO_BUILD_DIR:-build}"
# shellcheck disable=SC2086 # PELMO_CMAKE_ARGS holds several arguments
as_owner cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_args[@]}" \
  ${PELMO_CMAKE_ARGS:-}
as_owner cmake --build "$build_dir" -j"$(nproc)"

# Root on a desktop user's display: the toolkit must not write root's files
# into that user's home or runtime folder, and root may need to be let in on
# the display (xhost), for as long as the program runs.
run_on_display() {
  if [ "$(id -u)" -ne 0 ]; then
    "$@"
    return
  fi
  local root_home
  root_home="$(getent passwd 0 | cut -d: -f6)"
  local -a clean=(env)
  if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ "$(stat -c %u "$XDG_RUNTIME_DIR" 2>/dev/null || echo 0)" != 0 ]; then
    # The user's session bus and Wayland socket live there too: root uses
    # neither, and X11 (XWayland) for its windows.
    clean+=(-u XDG_RUNTIME_DIR -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE=1)
  fi
  clean+=(HOME="${root_home:-/root}")
  # Whose display it is: who called sudo or pkexec, else the checkout's owner.
  local user_uid="${SUDO_UID:-${PKEXEC_UID:-$owner_uid}}"
  local granted=""
  if [ -n "${DISPLAY:-}" ] && [ "$user_uid" -ne 0 ] && ! xhost >/dev/null 2>&1; then
    local user_home
    user_home="$(getent passwd "$user_uid" | cut -d: -f6)"
    local -a as_user=(setpriv --reuid="$user_uid" --regid="$(id -g "$user_uid" 2>/dev/null || echo "$user_uid")"
                      --clear-groups env HOME="${user_home:-/}" DISPLAY="$DISPLAY"
                      XAUTHORITY="${XAUTHORITY:-${user_home:-/}/.Xauthority}")
    if ! "${as_user[@]}" xhost 2>/dev/null | grep -qix 'SI:localuser:root'; then
      "${as_user[@]}" xhost +si:localuser:root >/dev/null 2>&1 && granted=1
    fi
  fi
  local status=0
  "${clean[@]}" "$@" || status=$?
  if [ -n "$granted" ]; then "${as_user[@]}" xhost -si:localuser:root >/dev/null 2>&1 || true; fi
  return "$status"
}

case "$mode" in
  run)
    # Paths are the user's, relative to where they gave the command.
    args=()
    options_end=""
    for a in "$@"; do
      if [ -z "$options_end" ] && [ "$a" = -- ]; then
        options_end=1
        args+=("$a")
      elif [ -n "$options_end" ] || [ "${a:0:1}" != - ] || [ "$a" = - ]; then
        case "$a" in /*) args+=("$a") ;; *) args+=("$here/$a") ;; esac
      else
        args+=("$a")
      fi
    done
    run_on_display "$build_dir/app/pelmo" "${args[@]}"
    ;;
  test)
    cd "$build_dir"
    status=0
    ctest --output-on-failure -j"$(nproc)" "$@" || status=$?
    # The tests run as root; what they left in the build goes back to its owner.
    if [ "$(id -u)" -eq 0 ] && [ "$owner_uid" -ne 0 ]; then
      chown -R --from=0:0 "$owner_uid:$owner_gid" . 2>/dev/null || true
    fi
    exit "$status"
    ;;
  bench)
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "$build_dir/bench/pelmo_bench" "$@"
    ;;
esac
