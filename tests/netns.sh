#!/bin/sh
# Runs a command in private network and mount namespaces: its loopback is
# up, so that the tests' own servers can take port 25 without touching the
# machine's, and the tests can mount small file systems of their own. The
# test builds' run directory (TEST_RUN_DIR) gets a tmpfs of the command's
# own, so that tests run side by side never see each other's files.
# Exits 77 (skipped) where the namespaces cannot be made.
if ! unshare -rmn true 2>/dev/null; then
    echo "SKIP: cannot create private network and mount namespaces here" >&2
    exit 77
fi
[ -z "${TEST_RUN_DIR:-}" ] || mkdir -p "$TEST_RUN_DIR"
exec unshare -rmn sh -c 'ip link set lo up &&
    { [ -z "${TEST_RUN_DIR:-}" ] || mount -t tmpfs -o mode=0755 tmpfs "$TEST_RUN_DIR"; } &&
    exec "$@"' netns "$@"
