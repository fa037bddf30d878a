#!/bin/sh
# The README's quick start as a newcomer meets it: scripts/run, run by an
# ordinary user on a machine without a camera, builds, starts, and ends
# with the line of a camera that cannot be had and status 0, its pictures'
# directory in that user's home and nothing of its own anywhere else. FOR
# CI OR A THROWAWAY MACHINE ONLY: it adds a user. Usage: quickstart_test.sh
set -eu
source=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "FAIL: $*"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "SKIP: quickstart_test.sh must run as root (it adds a user)"; exit 77; }
[ ! -e /dev/video0 ] || { echo "SKIP: this machine has a camera"; exit 77; }
user=cctv-newcomer
home=/home/$user
userdel -r "$user" 2>/dev/null || true
useradd --create-home --home-dir "$home" --shell /bin/sh "$user"
trap 'userdel -r "$user" 2>/dev/null || true' EXIT
git -C "$source" ls-files -z | (cd "$source" && xargs -0 tar cf -) |
    su "$user" -c "mkdir -p '$home/cctv-src' && tar xf - -C '$home/cctv-src'"
# Files of an earlier user with the same uid may lie around: only what is
# newer than this counts.
marker=$(mktemp)
out=$(su "$user" -c "cd '$home/cctv-src' && timeout 600 scripts/run </dev/null" 2>"$home/stderr") ||
    fail "scripts/run failed: $(tail -5 "$home/stderr")"
echo "$out" | grep -qx "pictures go to $home/cctv/ (give -DCCTV_BASE_DIR=... for another place)" ||
    fail "it did not say where the pictures go: $out"
[ "$(echo "$out" | tail -1)" = "프레임을 가져올 수 없습니다." ] || fail "it did not end with the grab-failure line: $out"
grep -qx "cannot open camera 0 (/dev/video0: No such file or directory)" "$home/stderr" ||
    fail "the camera was not named: $(cat "$home/stderr")"
[ -d "$home/cctv" ] || fail "no $home/cctv"
[ ! -e /home/omrask ] || fail "it made the build's default base directory /home/omrask"
outside=$(find / -xdev \( -path /proc -o -path "$home" \) -prune -o -user "$user" -newer "$marker" -print)
rm -f "$marker"
[ -z "$outside" ] || fail "it made files outside its home: $outside"
echo "quick start: built, started, ended with status 0, pictures in $home/cctv/"
