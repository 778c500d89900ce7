#!/bin/sh
# Runs a test that listens on the backend's fixed port 33420, so that other test runs on this machine neither disturb
# it nor are disturbed by it. As root (where unshare works): in a private network namespace with a loopback of its
# own. Otherwise: under a machine-wide lock that every run of these tests takes, waiting while another run holds it.
# Usage: run-with-backend-port.sh program [argument...]
set -eu

if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi

# Readable by everyone and opened read-only, so runs of other users can take the same lock.
lock=/tmp/bravik-print-helper-backend-port-33420.lock
(umask 0 && : >>"$lock") 2>/dev/null || true
exec 9<"$lock"
if ! flock -n 9; then
  echo "waiting for another test run to release port 33420 ($lock)" >&2
  flock 9
fi
# The lock stays with the test and the children that inherit the descriptor (the backend, which holds the port).
exec "$@"
