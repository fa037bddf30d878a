#!/bin/sh
# The arm64 package, built on this machine by scripts/package --arch arm64:
# it says arm64, its program is an aarch64 one, its Depends come from the
# arm64 libraries, lintian finds nothing, and it holds the same files,
# with the same modes, as the package of this machine built with the same
# settings. It installs nothing.
# Usage: package_arm64_test.sh
set -eu
cd "$(dirname "$0")/.."
fail() { echo "FAIL: $*"; exit 1; }
scripts/install-packages lintian file
native=$(scripts/package -DCCTV_RECIPIENT=owner@example.org)
deb=$(scripts/package --arch arm64 -DCCTV_RECIPIENT=owner@example.org)
echo "built $deb"
[ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] ||
    fail "Architecture: $(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libc6 libopencv-core406 libopencv-imgcodecs406 libopencv-videoio406 libstdc++6; do
    echo "$depends" | grep -q "$library" || fail "Depends names no $library"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
contents() { dpkg-deb -c "$1" | awk '{ print $1, $6 }' > "$2"; }
contents "$deb" "$work/arm64"
contents "$native" "$work/native"
diff "$work/native" "$work/arm64" || fail "the files differ from those of $native"
unpacked=$work/unpacked
dpkg-deb -x "$deb" "$unpacked"
file "$unpacked/usr/bin/cctv" | grep -q "ARM aarch64" || fail "$(file "$unpacked/usr/bin/cctv")"
report=$(lintian "$deb" 2>&1 | grep -v '^running with root privileges' || true)
[ -z "$report" ] || fail "lintian: $report"
echo "arm64 package: Architecture arm64, an aarch64 program, the same files; lintian silent"
