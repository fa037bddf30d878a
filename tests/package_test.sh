#!/bin/sh
# The Debian package as a Debian user meets it: scripts/package builds it,
# lintian finds no error, apt installs it (the program, the unit, the manual
# page and the docs; the user cctv in the group video; the base directory
# 0750 and the user's; a unit systemd-analyze accepts; the build's settings
# in the manual and in a file that builds the same package again with one
# setting changed), and apt removes and
# purges it (the program and the unit go, the pictures stay). FOR CI OR A
# THROWAWAY MACHINE ONLY: it installs the package system-wide.
# Usage: package_test.sh
set -eu
cd "$(dirname "$0")/.."
fail() { echo "FAIL: $*"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "SKIP: package_test.sh must run as root"; exit 77; }
scripts/install-packages lintian
base=/var/lib/cctv
deb=$(scripts/package -DCCTV_RECIPIENT=owner@example.org -DCCTV_MASK="$PWD/tests/masks/left-half.png")
echo "built $deb"
report=$(lintian "$deb" 2>&1 | grep -v '^running with root privileges' || true)
echo "$report" | grep -q '^E: ' && fail "lintian: $report"
[ -z "$report" ] || echo "lintian warnings: $report"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >/dev/null
for file in /usr/bin/cctv /usr/bin/cctv-measure /usr/bin/cctv-test-mail \
    /lib/systemd/system/cctv.service /usr/share/man/man8/cctv.8.gz \
    /usr/share/man/man1/cctv-measure.1.gz /usr/share/man/man1/cctv-test-mail.1.gz \
    /usr/share/doc/cctv/README.md /usr/share/doc/cctv/NEWS /usr/share/doc/cctv/copyright \
    /usr/share/doc/cctv/README.Debian \
    /usr/lib/sysusers.d/cctv.conf /usr/lib/tmpfiles.d/cctv.conf; do
    [ -f "$file" ] || fail "not installed: $file"
done
id -nG cctv | tr ' ' '\n' | grep -qx video || fail "the user cctv is not in the group video: $(id cctv)"
[ "$(stat -c '%U:%G %a' "$base")" = "cctv:cctv 750" ] ||
    fail "base directory: $(stat -c '%U:%G %a' "$base")"
grep -qx 'ReadWritePaths="/var/lib/cctv/"' /lib/systemd/system/cctv.service ||
    fail "the unit does not name the base directory"
report=$(systemd-analyze verify /lib/systemd/system/cctv.service 2>&1) || fail "systemd-analyze: $report"
[ -z "$report" ] || fail "systemd-analyze: $report"
man -w cctv >/dev/null || fail "man cctv finds nothing"
# The settings of the build, in the manual and as a script that builds the
# same package again with one setting changed.
settings=/usr/share/doc/cctv/settings.cmake
man cctv 2>/dev/null | grep -q 'owner@example.org' || fail "man cctv does not say the recipient"
grep -qx 'set(CCTV_RECIPIENT "owner@example.org" CACHE STRING "" FORCE)' "$settings" ||
    fail "the settings file does not hold the recipient: $(cat "$settings")"
cmp -s tests/masks/left-half.png /usr/share/doc/cctv/mask.png || fail "the mask image is not shipped"
again=$(scripts/package -C "$settings" -DCCTV_THRESHOLD=7)
dpkg-deb --fsys-tarfile "$again" | tar -xO ./usr/share/doc/cctv/settings.cmake > "$again.settings"
changed=$(diff "$settings" "$again.settings" | grep '^[<>]' || true)
[ "$changed" = "$(printf '%s\n%s' '< set(CCTV_THRESHOLD "5.0" CACHE STRING "" FORCE)' \
    '> set(CCTV_THRESHOLD "7" CACHE STRING "" FORCE)')" ] ||
    fail "built again from the settings file, the package's settings changed so: $changed"
dpkg-deb --fsys-tarfile "$again" | tar -xO ./usr/share/doc/cctv/mask.png |
    cmp -s - tests/masks/left-half.png || fail "built again, the mask is not the same"
mkdir -p "$base/2026.3.7"
echo picture > "$base/2026.3.7/2026.3.7_9:5:2.40.jpg"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q cctv >/dev/null
[ ! -e /usr/bin/cctv ] || fail "the program stayed after remove"
[ ! -e /lib/systemd/system/cctv.service ] || fail "the unit stayed after remove"
[ -f "$base/2026.3.7/2026.3.7_9:5:2.40.jpg" ] || fail "remove deleted a picture"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q cctv >/dev/null
[ -f "$base/2026.3.7/2026.3.7_9:5:2.40.jpg" ] || fail "purge deleted a picture"
rm -rf "$base"
echo "package: lintian clean of errors, installed, verified, removed and purged, pictures kept"
