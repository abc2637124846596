#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring
# (the Secret Service), in a throw-away HOME and XDG_RUNTIME_DIR, so tests
# never touch the user's own keyring.
#
#   with_keyring.sh [--no-daemon] command args...
#
# --no-daemon starts no keyring: the command starts its own (as a first login
# without PAM has none unlocked and no default collection).
set -euo pipefail
daemon=1
if [[ "${1:-}" == "--no-daemon" ]]; then daemon=0; shift; fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/run"
chmod 700 "$scratch/run"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"
unset DBUS_SESSION_BUS_ADDRESS
# The throw-away keyring's password, for tests that lock and unlock it again.
export QUILLANE_TEST_KEYRING_PASSWORD=test-keyring-password
exec dbus-run-session -- bash -c '
  if [[ "$0" == 1 ]]; then
    printf "%s" "$QUILLANE_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  fi
  exec "$@"' "$daemon" "$@" 2> >(grep -v "Failed to set fd limit" >&2)
