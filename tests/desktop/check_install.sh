#!/usr/bin/env bash
# What the desktop and Debian get from each way of installing: cmake
# --install with the configured prefix, with --prefix, and the Debian
# package. Every install goes into a DESTDIR staging folder (the package is
# unpacked into one), never into the running system. For each: exactly the
# expected files; the desktop entry's Exec and the polkit action's exec.path
# name the same installed launcher, which names the installed program; the
# action is where polkit reads actions whatever the prefix; the desktop
# entry, the AppStream metainfo and the man page pass their validators; the
# man page documents every option the program's --help lists and every exit
# status.
set -euo pipefail
build="$(realpath "$1")"
stage="$(mktemp -d)"
# Installing rewrites the build's install manifest, which a person may still
# need for removing a real install; it is put back afterwards.
manifest="$build/install_manifest.txt"
[ -f "$manifest" ] && cp -p "$manifest" "$stage/manifest.saved"
restore() {
  if [ -f "$stage/manifest.saved" ]; then cp -p "$stage/manifest.saved" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$stage"
}
trap restore EXIT

failures=0
fail() { echo "FAIL [$way]: $*" >&2; failures=$((failures + 1)); }

cache() { sed -n "s|^$1:[A-Z]*=||p" "$build/CMakeCache.txt"; }
configured_prefix="$(cache CMAKE_INSTALL_PREFIX)"
policydir="$(cache PELMO_POLKIT_ACTIONS_DIR)"
version="$(sed -n 's|^CMAKE_PROJECT_VERSION:STATIC=||p' "$build/CMakeCache.txt")"
[ -n "$policydir" ] && [ -n "$version" ] || { echo "FAIL: not a configured build: $build" >&2; exit 1; }

# The options the program says it has, for comparison with the man page.
help_options="$("$build/app/pelmo" --help | grep -oE -- '--[a-z]+' | sort -u)"
[ -n "$help_options" ] || { echo "FAIL: --help lists no options" >&2; exit 1; }

check() {
  local root="$1" prefix="$2"
  local desktop="$root$prefix/share/applications/pelmo.desktop"
  local policy="$root$policydir/org.pelmo.pelmo.policy"
  local metainfo="$root$prefix/share/metainfo/org.pelmo.pelmo.metainfo.xml"
  local man="$root$prefix/share/man/man1/pelmo.1.gz"
  local doc="$root$prefix/share/doc/pelmo"

  # Exactly these files, and nothing beside them.
  local expected actual
  expected="$(printf '%s\n' "$prefix/bin/pelmo" "$prefix/libexec/pelmo/pelmo-launcher" \
    "$prefix/share/applications/pelmo.desktop" "$policydir/org.pelmo.pelmo.policy" \
    "$prefix/share/metainfo/org.pelmo.pelmo.metainfo.xml" \
    "$prefix/share/icons/hicolor/scalable/apps/pelmo.svg" "$prefix/share/man/man1/pelmo.1.gz" \
    "$prefix/share/doc/pelmo/copyright" "$prefix/share/doc/pelmo/changelog.gz" | sort)"
  actual="$(cd "$root" && find . -type f -o -type l | sed 's|^\.||' | sort)"
  [ "$actual" = "$expected" ] || fail "installed files differ: $(diff <(echo "$expected") <(echo "$actual") | grep '^[<>]' | tr '\n' ' ')"
  [ -f "$desktop" ] && [ -f "$policy" ] && [ -f "$metainfo" ] && [ -f "$man" ] || return 0

  # Desktop entry: clean for desktop-file-validate, started through the launcher.
  local out
  out="$(desktop-file-validate "$desktop" 2>&1)" || fail "desktop-file-validate: $out"
  [ -z "$out" ] || fail "desktop-file-validate says: $out"
  local launcher
  launcher="$(sed -n 's|^Exec=||p' "$desktop")"
  [ "$launcher" = "$prefix/libexec/pelmo/pelmo-launcher" ] || fail "Exec is '$launcher'"
  [ -x "$root$launcher" ] || fail "Exec names '$launcher', which is not an installed program"
  grep -qx 'Icon=pelmo' "$desktop" || fail "the entry does not name the icon"

  # The polkit action names the same launcher, keeps the display and asks
  # for the administrator's password.
  xmllint --noout "$policy" || fail "the polkit action is not well-formed XML"
  local xp='//action[@id="org.pelmo.pelmo"]'
  [ "$(xmllint --xpath "string($xp/annotate[@key='org.freedesktop.policykit.exec.path'])" "$policy")" = "$launcher" ] ||
    fail "the action's exec.path is not the Exec launcher '$launcher'"
  [ "$(xmllint --xpath "string($xp/annotate[@key='org.freedesktop.policykit.exec.allow_gui'])" "$policy")" = true ] ||
    fail "the action does not keep the display"
  [ "$(xmllint --xpath "string($xp/defaults/allow_active)" "$policy")" = auth_admin ] ||
    fail "the action does not ask for the administrator's password"

  # The launcher runs itself through pkexec and, as root, the installed program.
  sh -n "$root$launcher" || fail "the launcher is not a valid shell script"
  [ "$(sed -n "s|^self='\(.*\)'$|\1|p" "$root$launcher")" = "$launcher" ] ||
    fail "the launcher does not run itself through pkexec"
  local program
  program="$(sed -n "s|^program='\(.*\)'$|\1|p" "$root$launcher")"
  [ "$program" = "$prefix/bin/pelmo" ] && [ -x "$root$program" ] ||
    fail "the launcher runs '$program', not the installed program"

  # AppStream: valid, launching the installed entry, with a screenshot and
  # this version's release.
  out="$(appstreamcli validate --no-net --no-color "$metainfo" 2>&1)" || fail "appstreamcli: $out"
  grep -qE '^(E|W):' <<<"$out" && fail "appstreamcli reports: $out"
  [ "$(xmllint --xpath 'string(//launchable[@type="desktop-id"])' "$metainfo")" = pelmo.desktop ] ||
    fail "the metainfo does not launch pelmo.desktop"
  [ -n "$(xmllint --xpath 'string(//screenshot/image)' "$metainfo")" ] || fail "no screenshot"
  [ "$(xmllint --xpath 'string(//releases/release[1]/@version)' "$metainfo")" = "$version" ] ||
    fail "the metainfo's release is not $version"
  xmllint --noout "$root$prefix/share/icons/hicolor/scalable/apps/pelmo.svg" || fail "the icon is not SVG"

  # Man page: compressed, lint-clean, rendering without warnings, with every
  # option of --help and every exit status.
  gzip -t "$man" || fail "the man page is not gzip-compressed"
  out="$(mandoc -Tlint -Wwarning "$man" 2>&1)" || fail "mandoc -Tlint: $out"
  [ -z "$out" ] || fail "mandoc -Tlint reports: $out"
  local text
  text="$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$man" 2>&1)"
  grep -q 'warning' <<<"$text" && fail "man reports: $(grep warning <<<"$text")"
  local options
  options="$(sed -n '/^OPTIONS/,/^[A-Z]/p' <<<"$text" | grep -oE -- '--[a-z]+' | sort -u)"
  [ "$options" = "$help_options" ] || fail "man OPTIONS has '$(echo $options)', --help '$(echo $help_options)'"
  local statuses
  statuses="$(sed -n '/^EXIT STATUS/,/^[A-Z]/p' <<<"$text" | grep -oE '^       [0-9+n]+ ' | tr -d ' ' | tr '\n' ' ')"
  [ "$statuses" = "0 1 2 128+n " ] || fail "man EXIT STATUS lists '$statuses'"
  grep -q "$launcher" <<<"$text" || fail "the man page does not name the launcher"

  # Debian's documentation: copyright, and the changelog of this version.
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright" ||
    fail "copyright is not in Debian's format"
  [ "$(zcat "$doc/changelog.gz" | head -n1 | sed -n 's/^pelmo (\([^)]*\)).*/\1/p')" = "$version" ] ||
    fail "the changelog does not start with version $version"
}

# The man page of the build tree, read before any install: every placeholder
# filled, lint-clean, naming the launcher of an install at the configured
# prefix.
way="build tree"
page="$build/man/pelmo.1"
if [ -f "$page" ]; then
  grep -q '@[A-Z_]*@' "$page" && fail "placeholders left: $(grep -o '@[A-Z_]*@' "$page" | sort -u | tr '\n' ' ')"
  out="$(mandoc -Tlint -Wwarning "$page" 2>&1)" || fail "mandoc -Tlint: $out"
  [ -z "$out" ] || fail "mandoc -Tlint reports: $out"
  grep -q "Pelmo $version" "$page" || fail "the page does not name version $version"
  grep -q "$configured_prefix/libexec/pelmo/pelmo-launcher" "$page" || fail "the page does not name the launcher"
else
  fail "no man page in the build tree"
fi

way="cmake --install"
DESTDIR="$stage/plain" cmake --install "$build" >/dev/null
check "$stage/plain" "$configured_prefix"

way="cmake --install --prefix"
DESTDIR="$stage/moved" cmake --install "$build" --prefix /opt/pelmo-moved >/dev/null
check "$stage/moved" /opt/pelmo-moved

way="Debian package"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$stage/package" >"$stage/cpack.log" 2>&1 ||
  { cat "$stage/cpack.log" >&2; exit 1; }
deb="$(ls "$stage"/package/pelmo_"$version"_*.deb)"
dpkg-deb -x "$deb" "$stage/unpacked"
check "$stage/unpacked" /usr
fields="$(dpkg-deb -f "$deb" Package Version Depends Section)"
grep -qx 'Package: pelmo' <<<"$fields" || fail "package name: $fields"
grep -qx "Version: $version" <<<"$fields" || fail "package version: $fields"
grep -qx 'Section: admin' <<<"$fields" || fail "package section: $fields"
depends="$(sed -n 's/^Depends: //p' <<<"$fields")"
for needed in pkexec x11-xserver-utils libwxgtk3.2-1 libblkid1 liburing2 libsystemd0; do
  grep -qE "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
owners="$(dpkg-deb -c "$deb" | awk '$2 != "root/root"')"
[ -z "$owners" ] || fail "files not owned by root: $owners"
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx './md5sums' || fail "no md5sums"
# The program is built with the distribution's hardening: lintian finds no
# hardening tag on the package.
hardening="$(lintian --pedantic --display-info --allow-root "$deb" 2>&1 | grep -E ': hardening-' || true)"
[ -z "$hardening" ] || fail "lintian: $hardening"

[ "$failures" = 0 ] || exit 1
echo "desktop integration ok"
