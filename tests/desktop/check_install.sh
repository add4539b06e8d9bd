#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what the desktop gets:
# the desktop entry is valid and starts the installed program through
# pkexec, the polkit action is valid XML whose exec.path names the installed
# program, the icon is in place, and the man page renders.
set -euo pipefail
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake -DCMAKE_INSTALL_PREFIX="$prefix" -P "$build/cmake_install.cmake" >/dev/null 2>&1 ||
  cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }

# The installed files carry the prefix the build was configured with; look
# them up under the scratch prefix.
desktop="$prefix/share/applications/pelmo.desktop"
policy="$prefix/share/polkit-1/actions/org.pelmo.pelmo.policy"
[ -x "$prefix/bin/pelmo" ] || fail "program not installed"
[ -f "$desktop" ] || fail "desktop entry not installed"
[ -f "$policy" ] || fail "polkit action not installed"
[ -f "$prefix/share/icons/hicolor/scalable/apps/pelmo.svg" ] || fail "icon not installed"
[ -f "$prefix/share/man/man1/pelmo.1" ] || fail "man page not installed"

desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the entry"
program="$(sed -n 's|^Exec=pkexec \(.*\)$|\1|p' "$desktop")"
[ -n "$program" ] || fail "Exec does not start the program through pkexec"
[ "$(grep -c '^Icon=pelmo$' "$desktop")" = 1 ] || fail "entry does not name the icon"

xmllint --noout "$policy" || fail "polkit action is not well-formed XML"
exec_path="$(xmllint --xpath \
  'string(//action[@id="org.pelmo.pelmo"]/annotate[@key="org.freedesktop.policykit.exec.path"])' \
  "$policy")"
[ "$exec_path" = "$program" ] || fail "exec.path '$exec_path' is not the program '$program'"
[ "$(xmllint --xpath \
  'string(//action/annotate[@key="org.freedesktop.policykit.exec.allow_gui"])' "$policy")" = true ] ||
  fail "the action does not allow a graphical program"
[ "$(xmllint --xpath 'string(//action/defaults/allow_active)' "$policy")" = auth_admin ] ||
  fail "the action does not ask for the administrator's password"
case "$program" in */bin/pelmo) ;; *) fail "exec.path does not name the installed pelmo";; esac

# The man page renders without warnings and says how drives are named and
# how to work on disk images.
text="$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$prefix/share/man/man1/pelmo.1" 2>&1)"
if grep -q 'warning' <<<"$text"; then fail "man reports: $(grep warning <<<"$text")"; fi
grep -q 'Drive0' <<<"$text" || fail "man page does not name the drives"
grep -q 'DISK IMAGES' <<<"$text" || fail "man page does not explain disk images"
echo "desktop integration ok"
