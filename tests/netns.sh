#!/bin/sh
# Runs a command in private network and mount namespaces: its loopback is
# up, so that the tests' own servers can take port 25 without touching the
# machine's, and the tests can mount small file systems of their own.
# Exits 77 (skipped) where the namespaces cannot be made.
if ! unshare -rmn true 2>/dev/null; then
    echo "SKIP: cannot create private network and mount namespaces here" >&2
    exit 77
fi
exec unshare -rmn sh -c 'ip link set lo up && exec "$@"' netns "$@"
