#!/bin/sh
# cmake --install puts cctv into PREFIX/bin and its unit where systemd looks
# for units under PREFIX, and systemd-analyze accepts the unit as it is;
# then the same for base directories with a space, a "%" and letters
# outside ASCII, whose units are configured here from SOURCE_DIR.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
source=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

DESTDIR=$dest cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
base=$(sed -n 's/^CCTV_BASE_DIR:STRING=//p' "$build/CMakeCache.txt")
unit=$dest$prefix/lib/systemd/system/cctv.service
[ -x "$dest$prefix/bin/cctv" ] || fail "no $prefix/bin/cctv"
[ -x "$dest$prefix/bin/cctv-measure" ] || fail "no $prefix/bin/cctv-measure"
[ -x "$dest$prefix/bin/cctv-test-mail" ] || fail "no $prefix/bin/cctv-test-mail"
[ -f "$unit" ] || fail "no $prefix/lib/systemd/system/cctv.service"
grep -qx "ExecStart=\"$prefix/bin/cctv\"" "$unit" || fail "ExecStart is not $prefix/bin/cctv"
grep -qx "ReadWritePaths=\"$base\"" "$unit" || fail "ReadWritePaths is not $base"
grep -qx "UMask=0027" "$unit" || fail "the unit sets no UMask=0027"
timeout=$(sed -n 's/^CCTV_SMTP_TIMEOUT:STRING=//p' "$build/CMakeCache.txt")
stop=$(sed -n 's/^TimeoutStopSec=//p' "$unit")
[ -n "$stop" ] && [ "$stop" -gt "$timeout" ] ||
    fail "TimeoutStopSec=$stop does not leave a mail its $timeout s"

if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is not installed"
    exit 77
fi
# The installed tree as the root, with the system's own units beside ours.
mkdir -p "$dest/usr/lib/systemd" "$dest/bin"
cp -r /usr/lib/systemd/system "$dest/usr/lib/systemd/"
# The shell of the unit's wait for the camera.
cp -L /bin/sh "$dest/bin/sh"
[ -f "$dest$prefix/share/man/man8/cctv.8.gz" ] || fail "no $prefix/share/man/man8/cctv.8.gz"
[ -f "$dest$prefix/share/man/man1/cctv-measure.1.gz" ] || fail "no $prefix/share/man/man1/cctv-measure.1.gz"
[ -f "$dest$prefix/share/man/man1/cctv-test-mail.1.gz" ] || fail "no $prefix/share/man/man1/cctv-test-mail.1.gz"
grep -qx "Documentation=man:cctv(8)" "$unit" || fail "the unit names no man:cctv(8)"
# The unit's manual page is looked for, by man, in the installed tree.
verify() {
    report=$(MANPATH="$dest$prefix/share/man" systemd-analyze verify --root="$dest" "$unit" 2>&1) ||
        fail "systemd-analyze verify: $report"
    [ -z "$report" ] || fail "systemd-analyze verify: $report"
}
verify
# The drop-in for a camera reached through libcamera, as its comment says to
# install it.
[ -f "$dest$prefix/share/doc/cctv/libcamera.conf" ] || fail "no $prefix/share/doc/cctv/libcamera.conf"
mkdir -p "$dest/etc/systemd/system/cctv.service.d"
cp "$dest$prefix/share/doc/cctv/libcamera.conf" "$dest/etc/systemd/system/cctv.service.d/"
verify
rm -r "$dest/etc/systemd/system/cctv.service.d"
echo "installed and verified: $prefix/bin/cctv, $prefix/lib/systemd/system/cctv.service," \
    "with and without the libcamera drop-in"

# Each base directory is one word of the unit, "%" doubled (a specifier
# otherwise), and nothing else changed: systemd applies no escapes there.
for base in "/srv/cctv cam/" "/srv/100%cam/" "/srv/카메라 Überwachung/"; do
    config=$(mktemp -d)
    cmake -S "$source" -B "$config" -DCCTV_TESTS=OFF -DCCTV_BASE_DIR="$base" \
        -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null || fail "cannot configure with base $base"
    cp "$config/cctv.service" "$unit"
    rm -rf "$config"
    written=$(printf '%s' "$base" | sed 's/%/%%/g')
    grep -qxF "ReadWritePaths=\"$written\"" "$unit" || fail "ReadWritePaths of $base: $(grep ReadWritePaths "$unit")"
    verify
    echo "verified with base directory $base"
done
