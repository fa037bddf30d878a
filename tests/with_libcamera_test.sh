#!/bin/sh
# with-libcamera finds libcamera's V4L2 layer where each system's libcamera
# puts it (a root of each layout made here), preloads it before any other,
# passes the program its arguments, and without the layer says where it
# looked and exits with 1.
# Usage: with_libcamera_test.sh WITH_LIBCAMERA
set -eu
script=$1
fail() { echo "FAIL: $*"; exit 1; }
triplet=$(sed -n "s/^triplet='\(.*\)'$/\1/p" "$script")
[ -n "$triplet" ] || fail "no triplet in $script"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# What the program sees: the preload, then its arguments.
show='printf "%s|%s\n" "$LD_PRELOAD" "$*"'
for layout in "Debian 12:usr/lib/$triplet" "Raspberry Pi OS 12:usr/lib/$triplet/libcamera" \
    "a newer libcamera:usr/libexec/$triplet/libcamera"; do
    name=${layout%%:*}
    place=${layout#*:}
    root=$work/${place%%/*}-$(echo "$name" | tr -c 'a-zA-Z0-9\n' -)
    mkdir -p "$root/$place"
    : > "$root/$place/v4l2-compat.so"
    # ld.so says on standard error that an empty file cannot be preloaded.
    got=$(LD_PRELOAD=/x.so "$script" --root "$root" sh -c "$show" sh a "b c" 2>/dev/null)
    [ "$got" = "$root/$place/v4l2-compat.so /x.so|a b c" ] || fail "$name: $got"
done
# Both layouts of a Pi, the newer libcamera's first.
both=$work/both
mkdir -p "$both/usr/lib/$triplet/libcamera" "$both/usr/libexec/$triplet/libcamera"
: > "$both/usr/lib/$triplet/libcamera/v4l2-compat.so"
: > "$both/usr/libexec/$triplet/libcamera/v4l2-compat.so"
got=$(env -u LD_PRELOAD "$script" --root "$both" sh -c "$show" 2>/dev/null)
[ "$got" = "$both/usr/libexec/$triplet/libcamera/v4l2-compat.so|" ] || fail "both: $got"
# None: one line, status 1, the program not started.
mkdir -p "$work/none"
status=0
said=$("$script" --root "$work/none" touch "$work/started" 2>&1) || status=$?
[ "$status" -eq 1 ] || fail "without the layer: status $status"
[ ! -e "$work/started" ] || fail "without the layer the program was started"
[ "$said" = "with-libcamera: libcamera's V4L2 layer v4l2-compat.so is in none of $work/none/usr/libexec/$triplet/libcamera, $work/none/usr/lib/$triplet/libcamera, $work/none/usr/lib/$triplet: install libcamera-v4l2" ] ||
    fail "without the layer: $said"
echo "with-libcamera: Debian 12, Raspberry Pi OS and a newer libcamera found; none said"
