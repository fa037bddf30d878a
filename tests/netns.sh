#!/bin/sh
# Runs a command in a private network namespace whose loopback is up, so
# that the tests' own servers can take port 25 without touching the
# machine's. Exits 77 (skipped) where no namespace can be made.
if ! unshare -rn true 2>/dev/null; then
    echo "SKIP: cannot create a private network namespace here" >&2
    exit 77
fi
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' netns "$@"
